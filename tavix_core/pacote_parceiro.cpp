#include "tavix_core/pacote_parceiro.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tavix_core/emulators.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::pacote_parceiro {

const std::set<std::string> LANCADORES = {".bat", ".cmd"};

namespace {

using texto::utf8_substituindo;

std::optional<std::string> ler_texto(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return utf8_substituindo(s.str());
}

struct Regex {
    pcre2_code* codigo = nullptr;
    Regex() {
        int erro = 0;
        PCRE2_SIZE pos = 0;
        // cd <ws> /d <ws> "%~dp0<target>"
        static const char* padrao = R"re(cd\s+/d\s+"%~dp0([^"\r\n]*)")re";
        codigo = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(padrao), PCRE2_ZERO_TERMINATED,
                               PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &erro, &pos, nullptr);
    }
    ~Regex() { pcre2_code_free(codigo); }
};

std::optional<std::string> alvo_no_texto(const std::string& texto) {
    static const Regex re;
    if (!re.codigo) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> dados(
        pcre2_match_data_create_from_pattern(re.codigo, nullptr), pcre2_match_data_free);
    const int rc = pcre2_match(re.codigo, reinterpret_cast<PCRE2_SPTR>(texto.data()), texto.size(), 0, 0,
                               dados.get(), nullptr);
    if (rc < 2) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(dados.get());
    return texto.substr(ov[2], ov[3] - ov[2]);
}

bool branco(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

using paths::e_pasta;
}  // namespace

namespace detail {

std::string modelo_bat(const std::string& pasta, const std::string& exe) {
    const char* linhas[] = {
        "@echo off",
        ":: Minimiza todas as janelas (incluindo o RetroBat)",
        "powershell -command \"(New-Object -ComObject Shell.Application).MinimizeAll()\"",
        "",
        ":: Aguarda um pouco antes de iniciar o jogo",
        "timeout /t 2 /nobreak >nul",
        "",
        ":: Abre o jogo",
        nullptr,  // cd
        nullptr,  // start
        "",
        ":: Quando o jogo for fechado, restaura as janelas minimizadas",
        "powershell -command \"(New-Object -ComObject Shell.Application).UndoMinimizeAll()\"",
    };
    std::string r;
    for (std::size_t i = 0; i < std::size(linhas); ++i) {
        if (i == 8) {
            r += "cd /d \"%~dp0" + pasta + "\"";
        } else if (i == 9) {
            r += "start /wait \"\" \"" + exe + "\"";
        } else {
            r += linhas[i];
        }
        r += "\r\n";
    }
    return r;
}

}  // namespace detail

std::optional<fs::path> alvo_do_lancador(const fs::path& bat) {
    try {
        const auto texto = ler_texto(bat);
        if (!texto) return std::nullopt;
        auto alvo = alvo_no_texto(*texto);
        if (!alvo) return std::nullopt;
        std::string t = *alvo;
        while (!t.empty() && branco(t.front())) t.erase(t.begin());
        while (!t.empty() && branco(t.back())) t.pop_back();
        while (!t.empty() && (t.front() == '\\' || t.front() == '/')) t.erase(t.begin());
        while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
        fs::path r = bat.parent_path();
        std::string peca;
        for (char c : t + "/") {
            if (c == '\\' || c == '/') {
                if (!peca.empty()) r /= peca;
                peca.clear();
            } else {
                peca += c;
            }
        }
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> reparar_lancador(const fs::path& pasta_do_jogo) {
    try {
        if (!e_pasta(pasta_do_jogo)) return std::nullopt;
        std::vector<fs::path> bats;
        for (const auto& e : fs::directory_iterator(pasta_do_jogo)) {
            std::error_code ec;
            if (!e.is_regular_file(ec)) continue;
            if (LANCADORES.count(texto::minusculas_ascii(paths::sufixo(e.path().filename().string())))) {
                bats.push_back(e.path());
            }
        }
        if (bats.empty()) return std::nullopt;
        std::sort(bats.begin(), bats.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        const fs::path bat = bats.front();
        const auto alvo = alvo_do_lancador(bat);
        // Without an anchored change of folder the file is the game's own script: leave it.
        if (!alvo || e_pasta(*alvo)) return std::nullopt;
        const auto exe = emulators::find_windows_exe(pasta_do_jogo, pasta_do_jogo.filename().string());
        std::error_code ec;
        if (!exe || !fs::is_regular_file(*exe, ec)) return std::nullopt;
        std::string pasta = exe->parent_path().lexically_relative(pasta_do_jogo).generic_string();
        if (pasta == ".") pasta.clear();
        std::replace(pasta.begin(), pasta.end(), '/', '\\');
        const std::string texto = detail::modelo_bat(pasta, exe->filename().string());
        // Written aside and moved over the old launcher, so a failed write leaves it whole.
        std::string modelo = (bat.parent_path() / ".lancador-XXXXXX").string();
        const int fd = ::mkstemp(modelo.data());
        if (fd < 0) return std::nullopt;
        ::close(fd);
        {
            std::ofstream f(modelo, std::ios::binary | std::ios::trunc);
            f.write(texto.data(), static_cast<std::streamsize>(texto.size()));
            f.close();
            if (!f) {
                fs::remove(modelo, ec);
                return std::nullopt;
            }
        }
        fs::permissions(modelo, fs::status(bat, ec).permissions(), ec);
        fs::rename(modelo, bat, ec);
        if (ec) {
            fs::remove(modelo, ec);
            return std::nullopt;
        }
        return bat;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tavix::pacote_parceiro
