/*
 * Decides which catalogue games can be played online and with which RetroArch core, and prepares
 * what a netplay start needs. A game row from the store goes through registro, which asks
 * nucleo_online for a core; that depends on the core set from nucleos_com_netplay, and a row
 * without a core is dropped. The game listings and the search build on that path, while achar
 * keeps the row and leaves the core empty. Two results are cached behind one mutex, which
 * nucleo_online takes on its way, so code that holds it must not ask for a core.
 */
#include "tavix_core/online.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <pugixml.hpp>

#include "tavix_core/emulators.hpp"
#include "tavix_core/jogos_tavix.hpp"
#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/emuladores.hpp"
#include "tavix_core/plataforma/linux/nucleos_netplay.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::online {

namespace fs = std::filesystem;
namespace emu_linux = plataforma::linux::emuladores;

// Read in two places: liberado_ps1 compares a file name with the entries, and buscar binds them as
// query parameters, so a name added here becomes both playable and findable.
const std::vector<std::string> PS1_LIBERADOS = {
    "Mortal Kombat 4.PBP",
    "Metal Slug X (USA).chd",
    "Digimon Rumble Arena.chd",
    "WWF SmackDown! (USA).chd",
    "Twisted Metal 2 (USA).chd",
    "Bomberman Fantasy Race.chd",
    "2002 FIFA World Cup (USA).PBP",
    "Dragon Ball GT - Final Bout.chd",
    "King of Fighters '95, The (USA).chd",
    "King of Fighters '96, The (Japan).chd",
    "King of Fighters '97, The (Japan).chd",
    "Dragon Ball Z - Ultimate Battle 22 (USA).chd",
    "World Soccer Jikkyou Winning Eleven 4 (Japan).chd",
    "Marvel vs. Capcom - Clash of Super Heroes (USA).chd",
    "King of Fighters '98, The - Dream Match Never Ends (Japan).chd",
    "Tekken 3.chd",
    "Crash Bash.chd",
    "Pro Evolution Soccer 2.chd",
    "CTR - Crash Team Racing (USA).chd",
    "Bomberman - Party Edition (USA).chd",
};

// Looked up with a lower-cased system name, so entries must be lower case. "psx" is listed too,
// but nucleo_online settles psx before it reaches this set, so the entry does not block the
// released files.
const std::set<std::string> FORA = {
    "gb",     "3ds",    "gba",    "gbc",      "n64",       "nds",        "psp",        "psx",          "n64br",
    "naomi",  "naomi2", "saturn", "pokemini", "dreamcast", "atomiswave", "virtualboy", "gameandwatch",
};

// Filled once by the lambda; the order of the groups, and of the files inside them, is the order
// recomendados returns. A psx entry must also stand in PS1_LIBERADOS with the same spelling, or
// registro finds no core and the game is left out.
const std::vector<std::pair<std::string, std::string>> RECOMENDADOS = [] {
    std::vector<std::pair<std::string, std::string>> r;
    auto grupo = [&r](const char* sistema, std::initializer_list<const char*> arquivos) {
        for (const char* a : arquivos) r.emplace_back(sistema, a);
    };
    grupo("fbneo", {"kof98.zip", "kof2002.zip", "kof97.zip", "kof2000.zip", "garou.zip", "rbff2.zip",
                    "samsho2.zip", "ssf2t.zip", "sf2ce.zip", "sfa3.zip", "mvsc.zip", "xmvsf.zip", "mslug.zip",
                    "mslugx.zip", "mslug3.zip", "dino.zip", "punisher.zip", "tmnt.zip", "simpsons.zip", "avsp.zip",
                    "ddsom.zip", "nbajam.zip"});
    grupo("snes", {"Super Bomberman I.zip", "Super Mario Kart.zip", "Street Fighter II Turbo (USA).zip",
                   "Mortal Kombat II.zip", "Teenage Mutant Ninja Turtles IV Turtles In Time.zip", "Contra III.zip",
                   "International Superstar Soccer Deluxe.zip", "Killer Instinct (USA).zip", "NBA Jam.zip"});
    grupo("megadrive", {"Streets of Rage 2 (USA).zip", "Ultimate Mortal Kombat III.zip", "Gunstar Heroes.zip",
                        "Micro Machines.zip", "Street Fighter II' - Special Champion Edition (USA).zip",
                        "Sonic the Hedgehog 2 (World).zip"});
    grupo("nes", {"Contra (USA).nes", "Double Dragon II - The Revenge.zip", "Super Mario Bros. 3 (USA).nes",
                  "Tecmo Super Bowl.zip", "Bomberman II.zip"});
    grupo("psx", {"CTR - Crash Team Racing (USA).chd", "Tekken 3.chd", "Crash Bash.chd",
                  "Pro Evolution Soccer 2.chd", "Bomberman - Party Edition (USA).chd"});
    return r;
}();

namespace {

// Guards both caches below. It is not recursive: a thread that holds it and calls
// nucleos_com_netplay or sistemas_online would lock it twice.
std::mutex trava_cache;
std::optional<std::set<std::string>> cache_nucleos;
// Unset means not computed yet; an empty list is a finished answer and is returned as such.
std::optional<std::vector<std::string>> cache_sistemas;

bool liberado_ps1(const std::string& arquivo) {
    return std::find(PS1_LIBERADOS.begin(), PS1_LIBERADOS.end(), arquivo) != PS1_LIBERADOS.end();
}

// The netplay cores named by EmulationStation's features file, or none when it is missing
// or does not parse.
std::optional<std::set<std::string>> nucleos_do_features() {
    pugi::xml_document doc;
    if (!otimizador::emulador::ler_features(doc)) return std::nullopt;
    std::set<std::string> r;
    for (const auto& emu : doc.select_nodes("//emulator")) {
        const std::string nome = emu.node().attribute("name").as_string();
        // A substring test, so a name attribute that lists several emulators still matches when
        // one of them contains "libretro".
        if (nome.find("libretro") == std::string::npos) continue;
        for (const auto& core : emu.node().select_nodes(".//core")) {
            const pugi::xml_node n = core.node();
            if (std::string(n.attribute("features").as_string()).find("netplay") == std::string::npos) continue;
            // One core element may name several cores: "a, b" adds "a" and "b", trimmed, with
            // empty parts dropped.
            std::stringstream nomes(n.attribute("name").as_string());
            for (std::string parte; std::getline(nomes, parte, ',');) {
                parte = texto::aparar(parte);
                if (!parte.empty()) r.insert(parte);
            }
        }
    }
    // A file that parses but names no netplay core gives an empty set, not none, so
    // nucleos_com_netplay keeps it and does not use its fallback.
    return r;
}

std::uintmax_t tamanho_ou_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    // On error file_size returns the largest value of its type, which would otherwise end up in
    // the version text; 0 stands for a file that cannot be measured.
    return ec ? 0 : n;
}

// A row as a record; none when it cannot go online.
std::optional<JogoOnline> registro(const db::Jogo& linha) {
    // The core is settled first, so a row that cannot go online costs no display name look-up.
    auto core = nucleo_online(linha.system, linha.file);
    if (!core) return std::nullopt;
    JogoOnline j;
    j.sistema = linha.system;
    j.arquivo = linha.file;
    j.nome = nome_bonito(linha);
    j.md5 = linha.md5.value_or("");
    j.core = *core;
    j.instalado = linha.installed;
    j.linha = linha;
    return j;
}

// UTF-8 decoding of one code point at `i` (an invalid byte reads as itself).
char32_t ponto(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the high bits of the lead byte. For "é", bytes C3 A9, C3 >> 5 is 6, so
    // n is 2; the lead keeps 3 and the second byte adds 29 hex, giving (3 << 6) | 29h = E9h.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte. This keeps the loop
    // below inside the text, and i still moves by at least one, so callers that loop on it finish.
    // The caller must pass i below s.size().
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

}  // namespace

nlohmann::ordered_json JogoOnline::para_sala() const {
    nlohmann::ordered_json j;
    // The keys keep this insertion order in the output. The core and the installed flag stay out,
    // since both are worked out on the local machine.
    j["sistema"] = sistema;
    j["arquivo"] = arquivo;
    j["md5"] = md5;
    j["nome"] = nome;
    return j;
}

bool JogoOnline::operator==(const JogoOnline& o) const {
    return sistema == o.sistema && arquivo == o.arquivo && nome == o.nome && md5 == o.md5 && core == o.core &&
           instalado == o.instalado && linha.como_mapa() == o.linha.como_mapa();
}

namespace {

// A non-empty text under `chave` in the bootstrap file; none when the file, the key or the
// text is missing, or the file does not parse.
std::optional<std::string> texto_do_bootstrap(const char* chave) {
    try {
        const auto j = proxy_client::bootstrap();
        auto it = j.find(chave);
        if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

std::string url_servico() {
    if (const char* v = std::getenv(VARIAVEL_URL); v && *v) return v;
    return texto_do_bootstrap("online_url").value_or(URL_PADRAO);
}

std::optional<std::string> token_online() {
    if (const char* v = std::getenv(VARIAVEL_TOKEN); v && *v) return std::string(v);
    return texto_do_bootstrap(CHAVE_TOKEN);
}

const std::set<std::string>& nucleos_com_netplay() {
    // The lock is held during the first computation, so threads that arrive together wait for one
    // result. The returned reference stays usable after the unlock because the cache is filled
    // once and not reset.
    std::lock_guard<std::mutex> g(trava_cache);
    if (!cache_nucleos) {
        std::optional<std::set<std::string>> lidos;
        try {
            // An exception leaves lidos empty, so a failed read and a missing file take the same
            // fallback below.
            lidos = nucleos_do_features();
        } catch (...) {
        }
        if (lidos) {
            cache_nucleos = std::move(*lidos);
        } else {
            // Outside Linux the fallback is an empty set, and with it nucleo_online and
            // nucleo_aceito find no core for any system.
            cache_nucleos = plataforma::E_LINUX ? plataforma::linux::nucleos_netplay::NUCLEOS : std::set<std::string>{};
        }
    }
    return *cache_nucleos;
}

std::optional<std::string> nucleo_online(const std::string& sistema, const std::optional<std::string>& arquivo) {
    const std::string s = texto::minusculas(sistema);
    const auto& nucleos = nucleos_com_netplay();
    // psx is decided per file and before the FORA test, which would refuse it. Without a file
    // name, or when the PS1 core is not in the netplay set, the answer is none.
    if (s == "psx") {
        if (arquivo && liberado_ps1(*arquivo) && nucleos.count(NUCLEO_PS1)) return std::string(NUCLEO_PS1);
        return std::nullopt;
    }
    // Both sets are searched with the lower-cased name, so "GBA" is refused just like "gba".
    if (FORA.count(s) || emulators::WIN_LIKE.count(s)) return std::nullopt;
    if (!plataforma::E_LINUX) return std::nullopt;  // the Windows branch is not in this build
    const auto it = emu_linux::SISTEMAS.find(s);
    // The test for an empty list is needed before front(), which is undefined on an empty
    // container.
    if (it == emu_linux::SISTEMAS.end() || it->second.empty()) return std::nullopt;
    // Only the first option of the system counts here. If it is not RetroArch the system stays
    // offline, even when a later option lists RetroArch.
    const auto& [emulador, cores] = it->second.front();
    if (emulador != "retroarch") return std::nullopt;
    // Table order is the preference: with cores {a, b} and only b in the netplay set, b is
    // returned.
    for (const auto& c : cores)
        if (nucleos.count(c)) return c;
    return std::nullopt;
}

bool nucleo_aceito(const std::string& sistema, const std::string& core) {
    if (!nucleos_com_netplay().count(core)) return false;
    const std::string s = texto::minusculas(sistema);
    if (s == "psx") return core == NUCLEO_PS1;
    if (!plataforma::E_LINUX) return false;  // the Windows branch is not in this build
    const auto it = emu_linux::SISTEMAS.find(s);
    if (it == emu_linux::SISTEMAS.end()) return false;
    // Looks through the system's options and not just the first, so this can accept a core that
    // nucleo_online would not pick.
    return std::any_of(it->second.begin(), it->second.end(), [&](const emu_linux::OpcaoDef& o) {
        return o.first == "retroarch" && std::find(o.second.begin(), o.second.end(), core) != o.second.end();
    });
}

std::string versao(const std::string& core) {
    try {
        const auto ra_def = emu_linux::EMULADORES.find("retroarch");
        std::optional<emu_linux::Binario> ra;
        if (ra_def != emu_linux::EMULADORES.end()) ra = emu_linux::resolver(ra_def->second);
        // Without a RetroArch to locate, both sizes are 0, so the text still has its usual shape
        // and can be compared.
        if (!ra) return core + ":0/ra:0";
        std::string tamanho_core = "0";
        // The name is checked before it is used to find a library file. Neither "/" nor "."
        // passes, so it cannot carry a path; a refused name keeps size 0.
        if (detail::nome_de_nucleo_valido(core)) {
            if (auto lib = emu_linux::nucleo_retroarch({core}, *ra)) tamanho_core = std::to_string(tamanho_ou_zero(*lib));
        }
        std::string parte_ra = "0";
        // A RetroArch with a path is measured; one known only as a Flatpak is represented by its
        // id. A core of 1500 bytes and a binary of 9000 give "<core>:1500/ra:9000".
        if (ra->caminho) {
            parte_ra = std::to_string(tamanho_ou_zero(*ra->caminho));
        } else if (ra->flatpak) {
            parte_ra = *ra->flatpak;
        }
        return core + ":" + tamanho_core + "/ra:" + parte_ra;
    } catch (...) {
        return core + ":0/ra:0";
    }
}

std::string nome_bonito(const db::Jogo& linha) {
    try {
        // A look-up that throws or has no name falls through to the row's own name, so a catalogue
        // problem does not remove the game from a listing.
        if (auto atual = jogos_tavix::atual(linha.system, linha.file); atual && !atual->nome.empty())
            return atual->nome;
    } catch (...) {
    }
    if (linha.name && !linha.name->empty()) return *linha.name;
    return paths::radical(linha.file);
}

std::vector<JogoOnline> jogos_instalados() {
    std::vector<JogoOnline> r;
    for (const auto& l : db::installed_games())
        if (auto j = registro(l)) r.push_back(std::move(*j));
    std::vector<std::pair<std::string, std::size_t>> chaves;
    chaves.reserve(r.size());
    // The lower-cased names are computed once here, so the sort does not convert them again at
    // each comparison.
    for (std::size_t i = 0; i < r.size(); ++i) chaves.emplace_back(texto::minusculas(r[i].nome), i);
    std::vector<std::size_t> ordem(r.size());
    for (std::size_t i = 0; i < ordem.size(); ++i) ordem[i] = i;
    // Indices are sorted and not the records, because the comparison reads r while it runs. Within
    // one system, the names "b", "A", "a" have the keys b, a, a and give the order 1, 2, 0; being
    // stable, the sort keeps equal games in the store's order.
    std::stable_sort(ordem.begin(), ordem.end(), [&](std::size_t a, std::size_t b) {
        if (chaves[a].first != chaves[b].first) return chaves[a].first < chaves[b].first;
        return r[a].sistema < r[b].sistema;
    });
    std::vector<JogoOnline> ordenado;
    ordenado.reserve(r.size());
    // Moving is possible only now that the sort no longer reads r; each index occurs once, so no
    // record is moved twice.
    for (auto i : ordem) ordenado.push_back(std::move(r[i]));
    return ordenado;
}

std::vector<JogoOnline> recomendados() {
    std::vector<JogoOnline> r;
    for (const auto& [sistema, arquivo] : RECOMENDADOS) {
        // An entry that the catalogue lacks is skipped, so the result can be shorter than the
        // table.
        if (auto linha = db::get_game(sistema, arquivo))
            if (auto j = registro(*linha)) r.push_back(std::move(*j));
    }
    return r;
}

std::vector<std::string> sistemas_online() {
    {
        // This block ends before the computation because nucleo_online takes the same mutex
        // through nucleos_com_netplay; keeping the lock would deadlock.
        std::lock_guard<std::mutex> g(trava_cache);
        if (cache_sistemas) return *cache_sistemas;
    }
    std::vector<std::string> r;
    try {
        for (const auto& s : db::systems_with_games()) {
            // psx depends on the file, not on the system, so it is never listed here; buscar adds
            // its released files by name.
            if (s == "psx") continue;
            if (nucleo_online(s)) r.push_back(s);
        }
    } catch (...) {
        return {};
    }
    std::lock_guard<std::mutex> g(trava_cache);
    // Two threads may both have computed a list in the meantime. The first one stored wins and
    // both return it, so callers see the same answer.
    if (!cache_sistemas) cache_sistemas = r;
    return *cache_sistemas;
}

std::vector<JogoOnline> buscar(const std::string& termo, int limite) {
    const std::string t = detail::colapsar_espacos(termo);
    std::size_t pontos = 0;
    // Counts code points, not bytes, and stops at two: "é" takes two bytes but counts as one and
    // finds nothing, while "éa" is searched.
    for (std::size_t i = 0; i < t.size() && pontos < 2; ++pontos) ponto(t, i);
    if (pontos < 2 || limite <= 0) return {};
    const auto sistemas = sistemas_online();
    // Also keeps the query below from getting an empty system list. PlayStation games are not
    // searched either in that case.
    if (sistemas.empty()) return {};
    std::vector<db::Linha> linhas;
    try {
        std::string sql = "SELECT * FROM games WHERE name LIKE ? AND (system IN (";
        std::vector<db::Valor> ps;
        // The parameters must be added in the order of the question marks: the term, the systems,
        // the PlayStation files, then the limit. The term is bound as a value and never becomes
        // part of the SQL text.
        ps.emplace_back("%" + t + "%");
        for (std::size_t i = 0; i < sistemas.size(); ++i) {
            // Writes one placeholder per system: three systems give "?,?,?".
            sql += i ? ",?" : "?";
            ps.emplace_back(sistemas[i]);
        }
        sql += ") OR (system = 'psx' AND file IN (";
        for (std::size_t i = 0; i < PS1_LIBERADOS.size(); ++i) {
            sql += i ? ",?" : "?";
            ps.emplace_back(PS1_LIBERADOS[i]);
        }
        sql += "))) ORDER BY installed DESC, length(name), name LIMIT ?";
        // Twice the limit is fetched because registro may still drop rows, such as PlayStation
        // files when their core has no netplay; a limit of 60 reads up to 120 rows. Widening
        // before the multiplication avoids int overflow.
        ps.emplace_back(std::int64_t{limite} * 2);
        linhas = db::consultar(sql, ps);
    } catch (...) {
        return {};
    }
    std::vector<JogoOnline> r;
    for (const auto& l : linhas) {
        if (r.size() >= static_cast<std::size_t>(limite)) break;
        if (auto j = registro(db::jogo_da_linha(l))) r.push_back(std::move(*j));
    }
    return r;
}

std::optional<JogoOnline> achar(const std::string& sistema, const std::string& arquivo) {
    auto linha = db::get_game(sistema, arquivo);
    if (!linha) return std::nullopt;
    // Filled in here and not by registro, which would return none for a game without a core; the
    // caller could then not tell that apart from a game the catalogue lacks.
    JogoOnline j;
    j.sistema = linha->system;
    j.arquivo = linha->file;
    j.nome = nome_bonito(*linha);
    j.md5 = linha->md5.value_or("");
    j.core = nucleo_online(linha->system, linha->file).value_or("");
    j.instalado = linha->installed;
    j.linha = *linha;
    return j;
}

std::vector<std::string> argumentos(const std::string& modo, const std::string& ip, const std::string& porta,
                                    const std::string& senha) {
    if (modo != "host" && modo != "client" && modo != "spectator")
        throw std::invalid_argument("modo de netplay inválido: " + modo);
    std::vector<std::string> r{"-netplaymode", modo};
    // A host gets no address or port, even if they were passed: "host" with password "x" gives
    // -netplaymode host -netplaypass x.
    if (modo != "host") {
        r.insert(r.end(), {"-netplayip", ip, "-netplayport", porta});
    }
    if (!senha.empty()) r.insert(r.end(), {"-netplaypass", senha});
    return r;
}

std::vector<std::string> argumentos(const std::string& modo, const std::string& ip, int porta,
                                    const std::string& senha) {
    return argumentos(modo, ip, std::to_string(porta), senha);
}

std::string apelido_limpo(std::string_view apelido) {
    std::string r;
    for (char c : apelido) {
        // Tests single bytes. The bytes of a non-ASCII letter fail each range, so the whole letter
        // disappears: "Zé 99!" becomes "Z99".
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (ok && r.size() < MAX_APELIDO) r.push_back(c);
    }
    return r.empty() ? std::string(APELIDO_PADRAO) : r;
}

void preparar(const std::string& apelido) {
    // Linux: the launch reads the setting; the Windows side is not in this build.
    db::set_setting(emu_linux::CHAVE_APELIDO, apelido_limpo(apelido));
}

bool porta_escutando(int porta) { return plataforma::porta_tcp_escutando(porta); }

void log(std::string_view texto) {
    try {
        paths::log(paths::tag::ONLINE, texto);
    } catch (...) {
    }
}

std::string trecho(std::string_view s, std::size_t n) noexcept {
    try {
        // Four bytes a code point, and one more character: a longer text is cut in any case.
        const std::size_t max_bytes = std::min(s.size(), 4 * (n + 1));
        // The byte cut may fall inside a character. With n = 80 at most 324 bytes are taken and
        // the first 80 code points of s fill at most 320, so a split character lies beyond those.
        const std::string linha = texto::linha_unica(s.substr(0, max_bytes));
        std::string r = texto::primeiros(linha, n);
        // The text can be shortened in two places: by the byte limit, or by the code point limit
        // after the clean-up. Either one earns the mark.
        if (max_bytes < s.size() || r.size() < linha.size()) r += "…";
        return r;
    } catch (...) {
        return "…";
    }
}

namespace detail {

std::string colapsar_espacos(std::string_view termo) {
    std::string r, palavra;
    for (std::size_t i = 0; i < termo.size();) {
        const std::size_t inicio = i;
        const char32_t cp = ponto(termo, i);
        if (texto::e_espaco(cp)) {
            if (!palavra.empty()) {
                // The space is written just before a further word, so none can appear at the start
                // or the end.
                if (!r.empty()) r.push_back(' ');
                r += palavra;
                palavra.clear();
            }
        } else {
            // Copies the original bytes instead of encoding cp again, so an invalid byte passes
            // through unchanged.
            palavra.append(termo.substr(inicio, i - inicio));
        }
    }
    // The last word has no white space after it to trigger the copy in the loop.
    if (!palavra.empty()) {
        if (!r.empty()) r.push_back(' ');
        r += palavra;
    }
    return r;
}

bool nome_de_nucleo_valido(std::string_view core) {
    // all_of is true for an empty range, so the empty name needs its own test.
    if (core.empty()) return false;
    return std::all_of(core.begin(), core.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace detail

}  // namespace tavix::online
