/*
 * Answers which option keys an emulator offers and which values they take, read from
 * EmulationStation's features file. recursos and descrever lock the shared state, load the file on
 * first use, walk the levels niveis returns and merge them with por, so a more specific level
 * replaces a general one. recursos yields bare values and descrever adds display names; aceita and
 * maior_escala are built on recursos. Results are cached per emulator, system and core, so a
 * changed file is seen only after limpar_cache.
 */
#include "tavix_core/otimizador/emulador.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <pugixml.hpp>

#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::otimizador::emulador {

namespace {

// Limit for each of the two result maps. Once a map is full nothing is evicted: further
// combinations are computed again on every call.
constexpr std::size_t MAX_CACHE = 64;

using Chave = std::tuple<std::string, std::string, std::string>;

// The nodes in compartilhadas are handles into doc and do not keep it alive, so the two must be
// dropped together. All fields are used under trava.
struct Estado {
    std::mutex trava;
    bool carregado = false;
    std::shared_ptr<pugi::xml_document> doc;  // null: file missing or malformed
    std::map<std::string, pugi::xml_node> compartilhadas;  // shared feature by key
    std::map<Chave, Recursos> recursos;
    std::map<Chave, Descritos> descritos;
};

Estado& estado() {
    static Estado e;
    return e;
}

// Comma-separated names: trimmed, lower-cased, empty ones dropped.
std::vector<std::string> nomes(const char* lista) {
    std::vector<std::string> out;
    std::string_view resto = lista;
    while (true) {
        const auto virgula = resto.find(',');
        // Without a comma virgula is npos, and substr then takes the whole rest. "Libretro,
        // ANGLE,," gives "libretro" and "angle".
        std::string n = texto::minusculas(texto::aparar(resto.substr(0, virgula)));
        if (!n.empty()) out.push_back(std::move(n));
        if (virgula == std::string_view::npos) break;
        resto.remove_prefix(virgula + 1);
    }
    return out;
}

// The name passed in must already be lower case, since only the attribute's side is converted
// here.
bool contem_nome(const pugi::xml_node& no, const std::string& nome) {
    const auto ns = nomes(no.attribute("name").value());
    return std::find(ns.begin(), ns.end(), nome) != ns.end();
}

// Parses the file on first use. Called with the lock held.
void carregar(Estado& e) {
    if (e.carregado) return;
    // Set before the attempt, so a missing or malformed file is not read again at each query until
    // limpar_cache.
    e.carregado = true;
    try {
        auto doc = std::make_shared<pugi::xml_document>();
        if (!ler_features(*doc)) return;
        const auto raiz = doc->child("features");
        if (!raiz) return;
        for (const auto& f : raiz.child("sharedFeatures").children("feature")) {
            if (!f.attribute("value")) continue;
            e.compartilhadas.emplace(f.attribute("value").value(), f);  // the first one wins
        }
        // Stored only after everything worked; on the early returns doc stays null and niveis
        // finds no levels. Moving the pointer does not move the document, so the nodes collected
        // above remain valid.
        e.doc = std::move(doc);
    } catch (...) {
        e.doc.reset();
        e.compartilhadas.clear();
    }
}

// The levels of an emulator, from the least to the most specific. Lock held.
std::vector<pugi::xml_node> niveis(const Estado& e, const std::string& emulador,
                                   const std::string& sistema, const std::string& nucleo) {
    const std::string emu = texto::minusculas(texto::aparar(emulador));
    if (!e.doc || emu.empty()) return {};
    pugi::xml_node no_emu;
    for (const auto& n : e.doc->child("features").children("emulator")) {
        // The first emulator element that carries the name is used and later ones are ignored,
        // whereas all matching system and core elements below are added.
        if (contem_nome(n, emu)) {
            no_emu = n;
            break;
        }
    }
    if (!no_emu) return {};
    std::vector<pugi::xml_node> out{no_emu};
    if (!sistema.empty()) {
        const std::string s = texto::minusculas(sistema);
        for (const auto& n : no_emu.children("system"))
            if (contem_nome(n, s)) out.push_back(n);
    }
    if (!nucleo.empty()) {
        const std::string c = texto::minusculas(texto::aparar(nucleo));
        for (const auto& n : no_emu.children("core"))
            if (contem_nome(n, c)) out.push_back(n);
    } else {
        // With several cores (RetroArch) adding all would offer keys the core in use lacks.
        const auto cores = no_emu.children("core");
        if (std::distance(cores.begin(), cores.end()) == 1) out.push_back(*cores.begin());
    }
    return out;
}

// Replaces the value of a known key in place, or appends a new key. If the emulator sets a and b
// and the core sets a again, the order stays a, b with the core's value for a.
template <class V>
void por(std::vector<std::pair<std::string, V>>& mapa, const std::string& chave, V valor) {
    for (auto& [k, v] : mapa) {
        if (k == chave) {
            v = std::move(valor);
            return;
        }
    }
    mapa.emplace_back(chave, std::move(valor));
}

// An empty result has a meaning of its own: aceita takes it as a key with free text.
std::vector<std::string> valores(const pugi::xml_node& feature) {
    std::vector<std::string> out;
    for (const auto& c : feature.children("choice"))
        if (c.attribute("value")) out.emplace_back(c.attribute("value").value());
    return out;
}

Descricao descricao(const pugi::xml_node& feature) {
    Descricao d{feature.attribute("name").value(), {}};
    for (const auto& c : feature.children("choice")) {
        if (!c.attribute("value")) continue;
        const std::string valor = c.attribute("value").value();
        // A choice without a name attribute shows its value as the label.
        d.escolhas.push_back({c.attribute("name") ? c.attribute("name").value() : valor, valor});
    }
    return d;
}

}  // namespace

fs::path arquivo_features() {
    return paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_features.cfg";
}

bool ler_features(pugi::xml_document& doc) {
    // Clears the caller's document first, so an early failure does not leave content from a
    // previous load in it.
    doc.reset();
    const fs::path arquivo = arquivo_features();
    std::error_code ec;
    if (!fs::is_regular_file(arquivo, ec)) return false;
    const auto tamanho = fs::file_size(arquivo, ec);
    if (ec || tamanho > MAX_FEATURES) return false;
    std::ifstream f(arquivo, std::ios::binary);
    if (!f) return false;
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The size is checked again after reading because the file may have grown since file_size.
    if (f.bad() || bytes.size() > MAX_FEATURES) return false;
    // pugixml alone takes text before the root and a stray "&": such a file would lose
    // elements silently instead of counting as absent.
    if (!gamelist::bem_formado(bytes)) return false;
    // load_buffer parses its own copy, so the document does not depend on bytes once this function
    // returns.
    const auto r = doc.load_buffer(bytes.data(), bytes.size());
    if (!r || !doc.document_element()) {
        doc.reset();
        return false;
    }
    return true;
}

Recursos recursos(const std::string& emulador, const std::string& sistema, const std::string& nucleo) {
    try {
        auto& e = estado();
        // Held to the end, because carregar and niveis both need it and the cached nodes must not
        // be cleared during the walk.
        std::lock_guard trava(e.trava);
        const Chave chave{emulador, sistema, nucleo};
        if (const auto it = e.recursos.find(chave); it != e.recursos.end()) return it->second;
        carregar(e);
        Recursos r;
        for (const auto& no : niveis(e, emulador, sistema, nucleo)) {
            for (const auto& f : no.children("feature"))
                if (f.attribute("value")) por(r, f.attribute("value").value(), valores(f));
            for (const auto& f : no.children("sharedFeature")) {
                if (!f.attribute("value")) continue;
                const std::string k = f.attribute("value").value();
                const auto def = e.compartilhadas.find(k);
                // A reference to a shared feature that is not defined still records the key, with
                // no listed values. descrever leaves such a key out, having nothing to describe.
                por(r, k, def == e.compartilhadas.end() ? std::vector<std::string>{} : valores(def->second));
            }
        }
        if (e.recursos.size() < MAX_CACHE) e.recursos.emplace(chave, r);
        return r;
    } catch (...) {
        return {};
    }
}

Descritos descrever(const std::string& emulador, const std::string& sistema, const std::string& nucleo) {
    try {
        auto& e = estado();
        std::lock_guard trava(e.trava);
        const Chave chave{emulador, sistema, nucleo};
        if (const auto it = e.descritos.find(chave); it != e.descritos.end()) return it->second;
        carregar(e);
        Descritos d;
        for (const auto& no : niveis(e, emulador, sistema, nucleo)) {
            for (const auto& f : no.children("feature"))
                if (f.attribute("value")) por(d, f.attribute("value").value(), descricao(f));
            for (const auto& f : no.children("sharedFeature")) {
                // A missing attribute reads as an empty text in pugixml, so the search itself is
                // harmless; the next line then requires the attribute to exist.
                const auto def = e.compartilhadas.find(f.attribute("value").value());
                if (f.attribute("value") && def != e.compartilhadas.end())
                    por(d, def->first, descricao(def->second));
            }
        }
        if (e.descritos.size() < MAX_CACHE) e.descritos.emplace(chave, d);
        return d;
    } catch (...) {
        return {};
    }
}

bool aceita(const std::string& emulador, const std::string& chave, const std::string& valor,
            const std::string& sistema, const std::string& nucleo) {
    for (const auto& [k, legais] : recursos(emulador, sistema, nucleo)) {
        if (k != chave) continue;
        // With no listed values any non-empty text is accepted. A key that the levels do not offer
        // is refused at the end.
        if (legais.empty()) return !valor.empty();
        return std::find(legais.begin(), legais.end(), valor) != legais.end();
    }
    return false;
}

std::optional<std::string> maior_escala(const std::string& emulador, const std::string& chave,
                                        long long teto, const std::string& sistema,
                                        const std::string& nucleo) {
    for (const auto& [k, legais] : recursos(emulador, sistema, nucleo)) {
        if (k != chave) continue;
        std::optional<std::pair<long long, std::string>> melhor;
        for (const auto& v : legais) {
            const std::string t = texto::aparar_ascii(v);
            std::string_view num = t;
            // from_chars does not accept a leading "+", so it is removed: "+2" counts as 2.
            if (!num.empty() && num.front() == '+') num.remove_prefix(1);
            long long n = 0;
            const auto r = std::from_chars(num.data(), num.data() + num.size(), n);
            // Entries that are not whole numbers, or that exceed teto, are passed over: from "1",
            // "2", "4" and "x8" with a teto of 3, the answer is "2".
            if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size() || n > teto) continue;
            // Pairs compare by number first and by text on a tie. The original text is kept, so
            // the caller gets the value exactly as the file spells it.
            if (!melhor || std::pair{n, v} > *melhor) melhor = std::pair{n, v};
        }
        if (melhor) return melhor->second;
        return std::nullopt;
    }
    return std::nullopt;
}

void limpar_cache() {
    auto& e = estado();
    std::lock_guard trava(e.trava);
    // Everything is dropped under one lock: the results and the nodes come from the old document,
    // and clearing the flag makes the next query that misses the cache read the file again.
    e.carregado = false;
    e.doc.reset();
    e.compartilhadas.clear();
    e.recursos.clear();
    e.descritos.clear();
}

}  // namespace tavix::otimizador::emulador
