/*
 * Answers which emulator and core a system runs by reconciling the catalogue in es_systems.cfg,
 * the built-in recommended pairs and the keys stored through emufix. Getters answer a stored value
 * only when the catalogue declares it and it differs from the recommendation, and setters write
 * the recommended pair out when the choice is automatic. The catalogue is parsed on first use and
 * kept behind a mutex until limpar_cache drops it. The migrations work on the raw keys without
 * consulting the catalogue, and remember the finished ids in the settings database.
 */
#include "tavix_core/emulator_prefs.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <pugixml.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::emulator_prefs {

// Ids must be lower case, because linha_recomendada compares them exactly with an id already
// lowered. A row is only a preference: recomendado drops whatever the catalogue does not declare.
const std::vector<std::pair<std::string, Recomendado>> RECOMENDADO = {
    {"3do", {"libretro", "4do"}},
    {"3ds", {"libretro", "citra"}},
    {"amstradcpc", {"libretro", "cap32"}},
    {"arcade", {"libretro", "fbalpha2012"}},
    {"neogeo", {"libretro", "fbalpha2012"}},
    {"c64", {"libretro", "vice_x64"}},
    {"colecovision", {"libretro", "bluemsx"}},
    {"cps1", {"libretro", "fbneo"}},
    {"cps2", {"libretro", "fbneo"}},
    {"cps3", {"libretro", "fbneo"}},
    {"fba", {"libretro", "fbneo"}},
    {"dreamcast", {"libretro", "flycast"}},
    {"naomi", {"libretro", "flycast"}},
    {"fds", {"libretro", "fceumm"}},
    {"nes", {"libretro", "fceumm"}},
    {"gamecube", {"dolphin", ""}},
    {"gc", {"dolphin", ""}},
    {"wii", {"dolphin", ""}},
    {"killer", {"libretro", "mame2015"}},
    {"lightgun", {"libretro", "mame2003_plus"}},
    {"mame", {"libretro", "mame2016"}},
    {"n64", {"libretro", "parallel_n64"}},
    {"n64br", {"libretro", "parallel_n64"}},
    {"naomi2", {"demul", "naomi"}},
    {"nds", {"libretro", "desmume2015"}},
    {"neogeocd", {"libretro", "neocd"}},
    {"pcengine", {"libretro", "mednafen_pce"}},
    {"pcenginecd", {"libretro", "mednafen_pce"}},
    {"ps2", {"pcsx2", "pcsx2"}},
    {"psp", {"ppsspp", ""}},
    {"psx", {"libretro", "swanstation"}},
    {"saturn", {"libretro", "yabause"}},
    {"snes", {"libretro", "snes9x"}},
    {"streetofrage", {"libretro", "picodrive"}},
    {"switch", {"yuzu", ""}},
    {"triforce", {"dolphin-triforce", ""}},
    {"wiiu", {"cemu", ""}},
    {"xbox", {"xemu", ""}},
    {"xbox360", {"xenia-canary", ""}},
};

// A row acts only while the key holds exactly `antigo`, so the cps rows fill empty keys and leave
// a user's own choice alone. The id is what gets remembered as done; changing it makes the row run
// again.
const std::vector<Migracao> MIGRACOES = {
    {"2026-09-22-xbox-xemu", "xbox.emulator", "cxbx", "xemu"},
    {"2026-10-08-cps1-emu", "cps1.emulator", "", "libretro"},
    {"2026-10-08-cps1-fbneo", "cps1.core", "", "fbneo"},
    {"2026-10-08-cps2-emu", "cps2.emulator", "", "libretro"},
    {"2026-10-08-cps2-fbneo", "cps2.core", "", "fbneo"},
    {"2026-10-08-cps3-emu", "cps3.emulator", "", "libretro"},
    {"2026-10-08-cps3-fbneo", "cps3.core", "", "fbneo"},
};

namespace {

using Emuladores = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Catalogo = std::map<std::string, Emuladores>;

std::mutex trava_catalogo;
// None means not read yet. An empty map means the file gave nothing usable, and it is not read
// again until limpar_cache.
std::optional<Catalogo> catalogo_em_cache;

Catalogo ler_catalogo() {
    Catalogo cat;
    const std::filesystem::path arquivo = paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg";
    pugi::xml_document doc;
    if (!doc.load_file(arquivo.c_str())) return cat;
    for (const auto s : doc.document_element().children("system")) {
        const std::string nome = texto::minusculas(texto::aparar(s.child_value("name")));
        // The first usable entry of a name wins. One without emulators is not stored below, so a
        // later entry of the same name can still supply them.
        if (nome.empty() || cat.count(nome)) continue;
        Emuladores emus;
        for (const auto e : s.child("emulators").children("emulator")) {
            const std::string en = e.attribute("name").value();
            if (texto::aparar(en).empty()) continue;
            std::vector<std::string> cores;
            for (const auto c : e.child("cores").children("core")) {
                std::string t = texto::aparar(c.child_value());
                if (!t.empty()) cores.push_back(std::move(t));
            }
            emus.emplace_back(en, std::move(cores));
        }
        if (!emus.empty()) cat.emplace(nome, std::move(emus));
    }
    return cat;
}

// The reference points into the cache and outlives the lock, so it must not be kept across
// limpar_cache. An unknown system gets the shared empty list.
const Emuladores& emuladores(const std::string& sistema) {
    static const Emuladores vazio;
    std::lock_guard<std::mutex> g(trava_catalogo);
    if (!catalogo_em_cache) catalogo_em_cache = ler_catalogo();
    const auto it = catalogo_em_cache->find(texto::minusculas(sistema));
    return it == catalogo_em_cache->end() ? vazio : it->second;
}

const Recomendado* linha_recomendada(const std::string& sistema) {
    for (const auto& [s, r] : RECOMENDADO) {
        if (s == sistema) return &r;
    }
    return nullptr;
}

bool contem(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Removes every `string` element of the key together with the white space before it.
void remover_chave(const std::string& nome) {
    try {
        auto conteudo = emufix::detail::ler_settings();
        if (!conteudo) return;
        // Nothing removed means no rewrite, so the file keeps its content and time.
        if (emufix::detail::remover_elementos(*conteudo, nome, "string", false) == 0) return;
        emufix::detail::substituir_settings(*conteudo);
    } catch (...) {
    }
}

// A non-empty value is written; an empty one removes the key (never written empty).
void escrever(const std::string& nome, const std::string& valor) {
    if (valor.empty()) remover_chave(nome);
    else emufix::es_set(nome, valor);
}

}  // namespace

std::vector<std::string> opcoes_emulador(const std::string& sistema) {
    std::vector<std::string> r;
    for (const auto& [nome, cores] : emuladores(sistema)) r.push_back(nome);
    return r;
}

std::vector<std::string> opcoes_nucleo(const std::string& sistema, const std::string& emulador) {
    for (const auto& [nome, cores] : emuladores(sistema)) {
        if (nome == emulador) return cores;
    }
    return {};
}

// Starts from the table row and corrects it against the catalogue. If ps2 declares only libretro,
// the row's pcsx2 gives way to {"libretro", ""}; an undeclared system gives two empty strings.
std::pair<std::string, std::string> recomendado(const std::string& sistema) {
    const std::string s = texto::minusculas(sistema);
    const Recomendado* linha = linha_recomendada(s);
    std::string emu = linha ? linha->emulador : "";
    std::string core = linha ? linha->nucleo : "";
    const auto declarados = opcoes_emulador(s);
    if (!contem(declarados, emu)) {
        emu = declarados.empty() ? "" : declarados.front();
        core.clear();
    }
    if (!contem(opcoes_nucleo(s, emu), core)) core.clear();
    return {emu, core};
}

std::string emulador_efetivo(const std::string& sistema, const std::string& escolhido) {
    return escolhido.empty() ? recomendado(sistema).first : escolhido;
}

std::string get_emulador(const std::string& sistema) {
    const std::string s = texto::minusculas(sistema);
    const std::string v = emufix::es_get(s + ".emulator").value_or("");
    // set_emulador writes the recommended emulator out for automatic, so reading that same value
    // back must answer empty. An undeclared value also reads as automatic.
    if (!contem(opcoes_emulador(s), v) || v == recomendado(s).first) return "";
    return v;
}

std::string get_nucleo(const std::string& sistema) {
    const std::string s = texto::minusculas(sistema);
    const std::string v = emufix::es_get(s + ".core").value_or("");
    // The core is judged against the emulator in effect, so a core left over from another emulator
    // reads as automatic.
    const std::string emu = emulador_efetivo(s, get_emulador(s));
    const auto rec = recomendado(s);
    if (!contem(opcoes_nucleo(s, emu), v)) return "";
    if (emu == rec.first && v == rec.second) return "";
    return v;
}

// An undeclared name is treated like an empty one and returns the system to automatic.
void set_emulador(const std::string& sistema, const std::string& emulador) {
    const std::string s = texto::minusculas(sistema);
    std::string emu = texto::aparar(emulador);
    if (!contem(opcoes_emulador(s), emu)) emu.clear();
    const auto rec = recomendado(s);
    if (emu.empty() || emu == rec.first) {
        // Without a table row the recommendation is just the catalogue's first emulator, so the
        // key is removed instead of pinning it.
        escrever(s + ".emulator", linha_recomendada(s) ? rec.first : "");
        escrever(s + ".core", rec.second);
    } else {
        escrever(s + ".emulator", emu);
        // The stored core belonged to the previous emulator and may not exist in the new one.
        remover_chave(s + ".core");
    }
}

// Save the emulator first: the core is checked against the emulator in effect at this moment.
void set_nucleo(const std::string& sistema, const std::string& nucleo) {
    const std::string s = texto::minusculas(sistema);
    const std::string core = texto::aparar(nucleo);
    const std::string emu = emulador_efetivo(s, get_emulador(s));
    if (!core.empty() && contem(opcoes_nucleo(s, emu), core)) {
        escrever(s + ".core", core);
        return;
    }
    const auto rec = recomendado(s);
    // The recommended core fits only the recommended emulator; with another one the key is
    // removed.
    escrever(s + ".core", emu == rec.first ? rec.second : "");
}

std::vector<std::string> aplicar_migracoes() {
    std::set<std::string> feitas;
    try {
        const auto v = db::get_setting(MARCA, nlohmann::json::array());
        if (v.is_array()) {
            for (const auto& id : v) {
                if (id.is_string()) feitas.insert(id.get<std::string>());
            }
        }
    } catch (...) {
        // Without the list of finished ids a migration could undo a later choice of the user, so
        // none runs.
        return {};
    }
    // Nothing is marked done either, so the migrations still run once the file exists.
    if (!paths::e_arquivo(emufix::arquivo_es_settings())) return {};

    std::vector<std::string> mudadas;
    for (const auto& m : MIGRACOES) {
        if (feitas.count(m.id)) continue;
        // A file that is there but cannot be read is not an absent key: nothing is marked,
        // and the next start tries again.
        if (!emufix::detail::ler_settings()) {
            paths::log(emufix::TAG, "migracoes adiadas: es_settings.cfg ilegível");
            break;
        }
        try {
            const std::string atual = emufix::es_get(m.chave).value_or("");
            if (atual == m.antigo) {
                const auto r = emufix::detail::gravar(m.chave, m.novo);
                // A failed write leaves the migration for the next start.
                if (r == emufix::detail::Escrita::Falhou) continue;
                if (r == emufix::detail::Escrita::Gravado) {
                    paths::log(emufix::TAG, "migracao " + m.id + ": " + m.chave + " " + m.antigo +
                                                " -> " + m.novo);
                    mudadas.push_back(m.id);
                }
            }
            // Also reached when the value was not `antigo`: the row is spent, and a user who later
            // picks the old value keeps it.
            feitas.insert(m.id);
        } catch (...) {
        }
    }
    try {
        // The set includes ids read earlier that have no row now, so they stay remembered. If this
        // save fails, the rows are tried again at the next start; xbox.emulator then holds xemu,
        // no longer matches cxbx, and is only marked.
        db::set_setting(MARCA, nlohmann::json(std::vector<std::string>(feitas.begin(), feitas.end())));
    } catch (...) {
    }
    return mudadas;
}

void limpar_cache() {
    std::lock_guard<std::mutex> g(trava_catalogo);
    catalogo_em_cache.reset();
}

}  // namespace tavix::emulator_prefs
