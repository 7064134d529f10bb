#include "tavix_core/emulators.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::emulators {

const std::set<std::string> WIN_LIKE = {"ps4", "ps5", "windows", "xboxone"};
const std::set<std::string> WIN_EXECUTAVEIS = {".bat", ".cmd", ".exe"};
const std::set<std::string> NON_ROM_EXTS = {".7z",  ".md",  ".dat", ".diz", ".ini", ".jpg",
                                            ".log", ".nfo", ".png", ".rar", ".sbi", ".sfv",
                                            ".txt", ".url", ".xml", ".zip"};
const std::set<std::string> PLAYLIST_EXTS = {".ccd", ".cue", ".gdi", ".m3u"};

namespace detail {

const std::vector<std::string> NAO_ABRE_O_JOGO = {
    "unins",     "setup",         "install",  "vc_",      "dxsetup",         "redist",
    "dotnet",    "crash",         "report",   "launcher_helper", "uplay",     "easyanticheat",
    "battleye",  "iexplore",      "wmplayer", "rundll",   "wordpad",         "crs-handler",
    "prelaunch", "runtime",       "sdk"};

}  // namespace detail

namespace {

using texto::minusculas;

bool utf8_valido(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

using texto::utf8_substituindo;


using texto::aparar;

std::string nome_de(const fs::path& p) { return p.filename().string(); }

// Lower-cased extension of a file name ("a leading dot is not an extension").
std::string ext_de(const fs::path& p) { return texto::minusculas_ascii(paths::sufixo(nome_de(p))); }


using paths::e_pasta;
using paths::existe;
std::optional<std::string> ler_texto(const fs::path& p) {
    std::ifstream f(paths::caminho_longo(p), std::ios::binary);
    if (!f) return std::nullopt;
    std::string dados((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return dados;
}

// First file below `raiz` (the folder first, then its subfolders depth-first, in listing
// order) that passes `aceita`.
template <typename Pred>
std::optional<fs::path> primeiro_abaixo(const fs::path& raiz, Pred aceita) {
    for (const fs::path& f : paths::varrer(raiz, true)) {
        if (aceita(f)) return f;
    }
    return std::nullopt;
}

// Files (not folders) directly in `pasta`, in listing order.
std::vector<fs::path> arquivos_em(const fs::path& pasta) {
    std::vector<fs::path> r;
    std::error_code ec;
    fs::directory_iterator it(pasta, ec), fim;
    for (; !ec && it != fim; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_directory(ec2)) r.push_back(it->path());
    }
    return r;
}

// Quotes around the program name: double quotes first, then single ones.
std::string sem_aspas(std::string s) {
    for (char q : {'"', '\''}) {
        const auto ini = s.find_first_not_of(q);
        if (ini == std::string::npos) return {};
        const auto fim = s.find_last_not_of(q);
        s = s.substr(ini, fim - ini + 1);
    }
    return s;
}


}  // namespace

namespace detail {

bool parece_jogo(const fs::path& arquivo) {
    const std::string radical = minusculas(paths::radical(nome_de(arquivo)));
    for (const auto& fragmento : NAO_ABRE_O_JOGO) {
        if (radical.find(fragmento) != std::string::npos) return false;
    }
    return true;
}

std::optional<fs::path> best_playable_file(const fs::path& pasta) {
    std::vector<fs::path> arquivos;
    for (const fs::path& f : paths::varrer(pasta, true)) arquivos.push_back(f);

    std::optional<fs::path> indice;
    std::size_t menor = 0;
    for (const auto& f : arquivos) {
        const std::string ext = ext_de(f);
        if (!PLAYLIST_EXTS.count(ext)) continue;
        if (ext == ".m3u") return f;
        const std::string nome = nome_de(f);
        const auto tamanho_nome = static_cast<std::size_t>(std::count_if(
            nome.begin(), nome.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        if (!indice || tamanho_nome < menor) {
            indice = f;
            menor = tamanho_nome;
        }
    }
    if (indice) return indice;

    std::optional<fs::path> maior;
    std::uintmax_t tamanho_maior = 0;
    for (const auto& f : arquivos) {
        if (NON_ROM_EXTS.count(ext_de(f))) continue;
        const std::uintmax_t t = paths::tamanho(f);
        if (!maior || t > tamanho_maior) {
            maior = f;
            tamanho_maior = t;
        }
    }
    return maior;
}

std::optional<fs::path> read_m3u(const fs::path& m3u) {
    try {
        const auto dados = ler_texto(m3u);
        if (!dados || !utf8_valido(*dados)) return std::nullopt;
        const std::string texto = aparar(*dados);
        if (texto.empty() || texto.rfind(fakeroms::FAKE_ROM_TEXT, 0) == 0) return std::nullopt;
        if (texto.find('\0') != std::string::npos) return std::nullopt;
        fs::path p(texto);
        if (p.is_relative()) p = m3u.parent_path() / p;
        std::error_code ec;
        p = fs::canonical(p, ec);  // absolute, links resolved; fails when it does not exist
        if (ec) return std::nullopt;
        for (fs::path q = p;; q = q.parent_path()) {
            if (existe(q / "PS3_DISC.SFB") || ext_de(q) == ".ps3") return q;
            if (q == q.parent_path()) break;
        }
        return p;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace detail

std::optional<fs::path> parse_autorun(const fs::path& game_root) {
    try {
        const fs::path arquivo = game_root / "autorun.cmd";
        if (!existe(arquivo)) return std::nullopt;
        const auto dados = ler_texto(arquivo);
        if (!dados) return std::nullopt;
        const std::string texto = utf8_substituindo(*dados);

        std::string pasta = "game";
        std::string programa;
        std::size_t ini = 0;
        while (ini <= texto.size()) {
            std::size_t fim = texto.find_first_of("\r\n", ini);
            if (fim == std::string::npos) fim = texto.size();
            const std::string linha = aparar(std::string_view(texto).substr(ini, fim - ini));
            if (texto::comeca_com_ascii(linha, "DIR=")) {
                pasta = aparar(std::string_view(linha).substr(4));
            } else if (texto::comeca_com_ascii(linha, "CMD=")) {
                programa = sem_aspas(aparar(std::string_view(linha).substr(4)));
            }
            ini = fim + 1;
        }
        if (programa.empty()) return std::nullopt;

        // The names come from the game's package: they must stay inside its folder.
        std::vector<std::string> candidatos;
        if (!pasta.empty()) candidatos.push_back(pasta + "/" + programa);
        candidatos.push_back(programa);
        for (const auto& nome : candidatos) {
            try {
                const fs::path p = paths::juntar_seguro(game_root, nome);
                if (existe(p)) return p;
            } catch (const paths::CaminhoInseguro&) {
                paths::log(paths::tag::EMULADORES, "autorun.cmd de " + game_root.string() +
                                            " aponta para fora da pasta do jogo: " + nome);
            }
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> find_windows_exe(const fs::path& game_dir, const std::string& game_name) {
    try {
        if (auto a = parse_autorun(game_dir)) return a;

        const fs::path sub = game_dir / "game";
        if (e_pasta(sub)) {
            for (const auto& f : arquivos_em(sub)) {
                if (std::string_view(nome_de(f)).ends_with(".exe") && detail::parece_jogo(f)) return f;
            }
        }

        std::vector<fs::path> programas;
        for (const fs::path& f : paths::varrer(game_dir, true)) {
            if (ext_de(f) == ".exe") programas.push_back(f);
        }
        const std::string dica = minusculas(game_name);
        for (const auto& f : programas) {
            if (detail::parece_jogo(f) &&
                minusculas(paths::radical(nome_de(f))).find(dica) != std::string::npos) {
                return f;
            }
        }

        std::optional<fs::path> maior;
        std::uintmax_t tamanho_maior = 0;
        for (const auto& f : arquivos_em(game_dir)) {
            if (!std::string_view(nome_de(f)).ends_with(".exe") || !detail::parece_jogo(f)) continue;
            const std::uintmax_t t = paths::tamanho(f);
            if (!maior || t > tamanho_maior) {
                maior = f;
                tamanho_maior = t;
            }
        }
        if (maior) return maior;

        for (const auto& f : programas) {
            if (detail::parece_jogo(f) && f.string().find("drive_c") == std::string::npos) return f;
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

fs::path resolve_rom_path(const std::string& system, const fs::path& rom_path) {
    try {
        const std::string sistema = texto::minusculas_ascii(system);
        fs::path p = rom_path;
        while (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
        const bool pasta = e_pasta(p);
        fs::path raiz = pasta ? p : p.parent_path();
        const std::string nome = nome_de(p);
        const std::string ext = ext_de(p);
        auto chamado = [](const char* alvo) {
            return [alvo](const fs::path& f) { return nome_de(f) == alvo; };
        };
        auto termina = [](const char* fim) {
            return [fim](const fs::path& f) { return std::string_view(nome_de(f)).ends_with(fim); };
        };

        if (sistema == "ps3") {
            if (!pasta && ext == ".m3u") {
                if (auto r = detail::read_m3u(p)) return *r;
                const fs::path irma = p.parent_path() / paths::radical(nome);
                if (e_pasta(irma)) raiz = irma;
            }
            if (!pasta && texto::minusculas_ascii(nome) == "ps3_disc.sfb") return p.parent_path();
            if (auto f = primeiro_abaixo(raiz, chamado("PS3_DISC.SFB"))) return f->parent_path();
            if (auto f = primeiro_abaixo(raiz, chamado("EBOOT.BIN"))) return *f;
            if (pasta) return rom_path;
        } else if (sistema == "xbox") {
            if (!pasta && ext == ".iso") return rom_path;
            if (auto f = primeiro_abaixo(raiz, termina(".iso"))) return *f;
            if (auto f = primeiro_abaixo(raiz, chamado("default.xbe"))) return *f;
        } else if (sistema == "xbox360" || sistema == "x360") {
            if (!pasta && ext == ".iso") return rom_path;
            if (auto f = primeiro_abaixo(raiz, termina(".iso"))) return *f;
            if (auto f = primeiro_abaixo(raiz, chamado("default.xex"))) return *f;
        } else if (sistema == "wiiu") {
            if (!pasta && ext == ".rpx") return rom_path;
            if (auto f = primeiro_abaixo(raiz, [](const fs::path& f) {
                    return std::string_view(nome_de(f)).ends_with(".rpx") && nome_de(f.parent_path()) == "code";
                })) {
                return *f;
            }
            if (auto f = primeiro_abaixo(raiz, termina(".rpx"))) return *f;
        }

        if (WIN_LIKE.count(sistema)) {
            if (!pasta && WIN_EXECUTAVEIS.count(ext)) return rom_path;
            const fs::path jogo = pasta ? p : p.parent_path();
            std::vector<fs::path> lotes;
            for (const auto& f : arquivos_em(jogo)) {
                const std::string e = ext_de(f);
                // "autorun.cmd" is the start file of a packed game, read by parse_autorun;
                // it is not a script that opens the game.
                if ((e == ".bat" || e == ".cmd") && minusculas(nome_de(f)) != "autorun.cmd") {
                    lotes.push_back(f);
                }
            }
            std::sort(lotes.begin(), lotes.end(),
                      [](const fs::path& a, const fs::path& b) { return nome_de(a) < nome_de(b); });
            const std::string nome_jogo = minusculas(nome_de(jogo));
            for (const auto& f : lotes) {
                if (minusculas(paths::radical(nome_de(f))) == nome_jogo) return f;
            }
            for (const auto& f : lotes) {
                if (detail::parece_jogo(f)) return f;
            }
            if (auto exe = find_windows_exe(jogo, nome_de(jogo))) return *exe;
        }

        if (pasta) {
            if (auto f = detail::best_playable_file(p)) return *f;
        }
        return rom_path;
    } catch (...) {
        return rom_path;
    }
}

}  // namespace tavix::emulators
