#include "tests/support/programa_falso.hpp"

#include <fstream>
#include <sstream>

namespace tavix::teste {

namespace {

void executavel(const fs::path& p, const std::string& corpo) {
    escrever_arquivo(p, corpo);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// Single quotes for a shell word.
std::string aspas(const std::string& s) {
    // A single quote cannot appear inside single quotes, so each one closes the word, adds an
    // escaped quote and reopens it: a'b becomes 'a'\''b'.
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// A final newline adds no extra element: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> linhas(const std::string& texto) {
    std::vector<std::string> r;
    std::stringstream s(texto);
    for (std::string l; std::getline(s, l);) r.push_back(l);
    return r;
}

}  // namespace

fs::path script_instalar() { return fs::path(TAVIX_TESTS_DIR).parent_path() / "pacote" / "instalar.sh"; }
fs::path script_apprun() { return fs::path(TAVIX_TESTS_DIR).parent_path() / "pacote" / "AppRun"; }

CaixaDeInstalacao::CaixaDeInstalacao() {
    fs::create_directories(home());
    fs::create_directories(registros());
    fs::create_directories(programa() / "assets");
    // Fakes on PATH: each appends its arguments; sudo must never be reached.
    for (const std::string nome : {"flatpak", "steamos-add-to-steam", "sudo", "konsole", "x-terminal-emulator",
                                   "xterm"}) {
        const std::string reg = aspas((registros() / (nome + ".chamadas")).string());
        // The braces send the whole line through one redirection. Each argument is followed by a
        // tab, so a call without arguments leaves a blank line, which chamadas returns as an empty
        // vector.
        std::string corpo = "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\t' \"$a\"; done; printf '\\n'; } >> " +
                            reg + "\n";
        // The nonzero status lets the calling script see sudo fail, and the call is recorded
        // before the exit.
        corpo += nome == "sudo" ? "exit 97\n" : "exit 0\n";
        executavel(falsos() / nome, corpo);
    }
    fs::copy_file(script_instalar(), programa() / "instalar.sh");
    fs::copy_file(script_apprun(), programa() / "AppRun");
    fs::permissions(programa() / "instalar.sh", fs::perms::owner_all);
    fs::permissions(programa() / "AppRun", fs::perms::owner_all);
    programa_falso(programa() / "TAVIX Launcher", "launcher");
    programa_falso(programa() / "TAVIX Runner", "runner");
    fs::copy_file(fs::path(TAVIX_TESTS_DIR).parent_path() / "assets" / "marca.png", programa() / "assets" / "marca.png");
}

// The system folders stay on the path because the generated scripts themselves need env, mv and
// sleep.
std::string CaixaDeInstalacao::path() const { return falsos().string() + ":/usr/bin:/bin"; }

paths::Ambiente CaixaDeInstalacao::ambiente() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", conf().string()},
            {"XDG_DATA_HOME", dados().string()},
            {"PATH", path()},
            {"LANG", "C.UTF-8"},
            {"TAVIX_NO_TERMINAL", "1"}};
}

void CaixaDeInstalacao::programa_falso(const fs::path& p, const std::string& nome) const {
    const std::string r = aspas((registros() / nome).string());
    // The pid is written last and moved into place, so a reader that sees the pid file finds it
    // whole and the other three files finished. The exec keeps the process number, so the recorded
    // pid is that of the sleeping process.
    executavel(p, "#!/bin/bash\n"
                  "r=" + r + "\n"
                  "printf '%s\\n' \"$@\" > \"$r.argv\"\n"
                  "pwd -P > \"$r.cwd\"\n"
                  "env > \"$r.env\"\n"
                  "echo $$ > \"$r.pid.tmp\" && mv \"$r.pid.tmp\" \"$r.pid\"\n"
                  "exec sleep \"${TAVIX_TESTE_DORMIR:-0}\"\n");
}

std::vector<std::vector<std::string>> CaixaDeInstalacao::chamadas(const std::string& nome) const {
    std::vector<std::vector<std::string>> r;
    for (const std::string& l : linhas(ler_arquivo(registros() / (nome + ".chamadas")))) {
        std::vector<std::string> args;
        std::stringstream s(l);
        // The tab after the last argument yields no extra item: "a\tb\t" gives a and b, while an
        // empty argument in "a\t\t" is kept.
        for (std::string a; std::getline(s, a, '\t');) args.push_back(a);
        r.push_back(args);
    }
    return r;
}

std::optional<std::vector<std::string>> CaixaDeInstalacao::argv(const std::string& nome) const {
    // Tests for the pid file rather than the argv file, which may exist while still being written.
    if (!fs::exists(registros() / (nome + ".pid"))) return std::nullopt;
    std::string texto = ler_arquivo(registros() / (nome + ".argv"));
    // printf '%s\n' with no arguments still prints one empty line.
    if (texto == "\n") return std::vector<std::string>{};
    return linhas(texto);
}

std::map<std::string, std::string> CaixaDeInstalacao::env(const std::string& nome) const {
    std::map<std::string, std::string> r;
    for (const std::string& l : linhas(ler_arquivo(registros() / (nome + ".env")))) {
        const auto igual = l.find('=');
        // Splits at the first equals sign, so A=b=c gives A the value b=c. Lines without one, such
        // as the continuation of a multi-line value, are dropped.
        if (igual != std::string::npos && igual > 0) r[l.substr(0, igual)] = l.substr(igual + 1);
    }
    return r;
}

std::string CaixaDeInstalacao::cwd(const std::string& nome) const {
    std::string c = ler_arquivo(registros() / (nome + ".cwd"));
    while (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

std::optional<int> CaixaDeInstalacao::pid(const std::string& nome) const {
    std::ifstream f(registros() / (nome + ".pid"));
    int p = 0;
    // Accepts only numbers that name an ordinary process: to kill, 0 and below address process
    // groups, and 1 is init.
    if (!(f >> p) || p <= 1) return std::nullopt;
    return p;
}

std::set<std::string> CaixaDeInstalacao::listagem() const {
    std::set<std::string> r;
    std::error_code ec;
    // The error_code overloads keep a folder that changes during the walk from throwing; an error
    // ends the walk and returns the names gathered so far.
    for (auto it = fs::recursive_directory_iterator(base(), fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        r.insert(it->path().lexically_relative(base()).string());
    }
    return r;
}

}  // namespace tavix::teste
