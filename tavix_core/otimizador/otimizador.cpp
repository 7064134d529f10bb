/*
 * Picks graphics settings for a system's emulator from the machine's tier, writes them to the
 * settings file and can take them back. previa only computes: it joins tier, default emulator and
 * catalogue entry into a Preset. aplicar compares that Preset with the current values, writes the
 * differences and stores what they replaced under CHAVE_APLICADO. restaurar, aplicado_em and ativo
 * read that record through ler_registro, so its shape is shared by them all. The launch hook runs
 * previa and then aplicar, and only when ativo answers true.
 */
#include "tavix_core/otimizador/otimizador.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/hardware.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/perfil.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::otimizador {

using nlohmann::ordered_json;

namespace {

void registrar(const std::string& mensagem) { paths::log(emufix::TAG, "OTIMIZADOR " + mensagem); }

// The separator is added only once `s` holds text, so {"a", "b"} with ", " gives "a, b" and an
// empty list gives an empty string.
std::string juntar(const std::vector<std::string>& partes, const std::string& sep) {
    std::string s;
    for (const auto& p : partes) s += (s.empty() ? "" : sep) + p;
    return s;
}

// Settings are written as text: a JSON string loses its quotes and other values keep their JSON
// form, so 2 becomes "2" and true becomes "true".
std::string como_texto(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The on/off setting may hold more than a boolean: 0, "", [] and {} count as off. A string counts
// by its length, not by its meaning.
bool verdadeiro(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// The user's per-game value for this game, under either form of its stored text.
bool ajustado_no_jogo(const std::string& system, const std::string& chave, const std::string& arquivo) {
    const auto jogos = emufix::es_game_overrides(system, chave);
    return jogos.count(arquivo) || jogos.count(emufix::detail::escapar(arquivo));
}

}  // namespace

std::string Preset::resumo() const {
    if (chaves.empty()) return motivo.empty() ? "Nada a ajustar." : motivo;
    // Sorted on a copy: the text is stable while `chaves` keeps the order in which aplicar writes.
    auto ordenadas = chaves;
    std::sort(ordenadas.begin(), ordenadas.end());
    std::vector<std::string> pares;
    for (const auto& [k, v] : ordenadas) pares.push_back(k + " = " + v);
    return emulador + " · " + juntar(pares, ", ");
}

// A packaged build looks in the assets folder, other builds in the source tree whose path was
// fixed at compile time.
fs::path arquivo_perfis() {
#ifdef TAVIX_PACKAGED
    return paths::ASSETS_DIR / "otimizador" / "perfis.json";
#else
    return fs::path(TAVIX_SOURCE_DIR) / "tavix_core" / "otimizador" / "perfis.json";
#endif
}

// The setting and the file are not merged. An emulator absent from a non-empty setting has no
// preset, even if the file has one.
ordered_json catalogo() {
    try {
        // A failure here is swallowed without a log line, and the file is tried next.
        const auto servidor = db::get_setting(CHAVE_SERVIDOR);
        if (servidor.is_object() && !servidor.empty()) return ordered_json::parse(servidor.dump());
    } catch (...) {
    }
    try {
        auto j = leitura_json::ler_arquivo_ordenado(arquivo_perfis());
        // Thrown to reach the handler below, so an unreadable file and a wrong shape both end in a
        // log line and the empty map.
        if (!j) throw std::runtime_error("não foi possível ler " + arquivo_perfis().string());
        if (!j->is_object()) throw std::runtime_error("o arquivo não é um mapa");
        return std::move(*j);
    } catch (const std::exception& e) {
        registrar(std::string("perfis.json ilegível: ") + e.what());
    }
    return ordered_json::object();
}

namespace detail {

// Gives callers one shape: each system holds an object. Read and parse errors pass to the caller,
// because aplicar must not take an unreadable record for an empty one.
ordered_json ler_registro() {
    const auto bruto = ordered_json::parse(db::get_setting(CHAVE_APLICADO).dump());
    ordered_json r = ordered_json::object();
    if (!bruto.is_object()) return r;
    for (const auto& [sistema, entrada] : bruto.items()) {
        ordered_json e = ordered_json::object();
        if (entrada.is_object()) {
            e = entrada;
        } else if (entrada.is_array()) {  // older form: a list of keys
            // A list holds no earlier values, so each key gets null, which restaurar treats as
            // "delete": ["snes.x"] becomes {"snes.x": null}.
            for (const auto& k : entrada)
                if (k.is_string()) e[k.get<std::string>()] = nullptr;
        }
        r[sistema] = e;
    }
    return r;
}

std::string emulador_padrao(const std::string& system) {
    return emulators::default_emulator(texto::minusculas(system)).first;
}

}  // namespace detail

bool ativo() {
    try {
        const auto v = db::get_setting(CHAVE_ATIVO);
        // An explicit setting decides, even when it is off. The record counts only while the
        // setting is null, and one system with one recorded key is enough.
        if (!v.is_null()) return verdadeiro(v);
        const auto registro = detail::ler_registro();
        bool aplicou = false;
        for (const auto& [s, e] : registro.items()) aplicou = aplicou || !e.empty();
        if (aplicou) {
            // Stored so that the answer stops depending on the record, which restaurar may empty
            // later.
            db::set_setting(CHAVE_ATIVO, true);
            return true;
        }
    } catch (...) {
    }
    return false;
}

void definir_ativo(bool valor) {
    try {
        db::set_setting(CHAVE_ATIVO, valor);
    } catch (const std::exception& e) {
        registrar(std::string("definir_ativo falhou: ") + e.what());
    }
}

// Writes no settings. Each early return leaves `chaves` empty and puts the reason in `motivo`,
// which resumo then shows.
Preset previa(const std::string& system, const std::string& arquivo) {
    Preset p;
    p.system = texto::minusculas(system);
    try {
        if (p.system.empty()) {
            p.motivo = "Console não informado.";
            return p;
        }
        p.faixa = perfil::faixa(hardware::atual());
        if (!p.faixa) {
            p.motivo = "Placa de vídeo não identificada — nada será alterado.";
            return p;
        }
        // A failed lookup is treated like having no emulator, so the user sees that reason and not
        // the general failure text.
        try {
            p.emulador = detail::emulador_padrao(p.system);
        } catch (...) {
            p.emulador.clear();
        }
        if (p.emulador.empty()) {
            p.motivo = "Emulador deste console ainda não definido.";
            return p;
        }
        const auto cat = catalogo();
        // Catalogue keys are lower case; p.emulador keeps its own spelling for the features check
        // and the messages.
        const std::string emu = texto::minusculas(p.emulador);
        ordered_json desejadas = ordered_json::object();
        // `cat` is const, and the library's const operator[] requires the key to exist, so each
        // level is tested before it is indexed. A wrong shape leaves `desejadas` empty.
        if (cat.contains(emu) && cat[emu].is_object() && cat[emu].contains(*p.faixa) &&
            cat[emu][*p.faixa].is_object())
            desejadas = cat[emu][*p.faixa];
        if (desejadas.empty()) {
            p.motivo = "Sem preset para " + p.emulador + " na faixa " + *p.faixa + ".";
            return p;
        }
        for (const auto& [chave, bruto] : desejadas.items()) {
            const std::string valor = como_texto(bruto);
            bool do_cliente = false;
            if (!arquivo.empty()) {
                try {
                    do_cliente = ajustado_no_jogo(p.system, chave, arquivo);
                } catch (...) {
                }
            }
            // This test comes first, so a key both undeclared and set by the user is listed as
            // undeclared. No core is passed, so core features count only for an emulator with
            // exactly one core.
            if (!emulador::aceita(p.emulador, chave, valor, p.system))
                p.descartadas.push_back(chave + "=" + valor + " (não declarado)");
            else if (do_cliente)
                p.descartadas.push_back(chave + " (ajuste do cliente neste jogo)");
            else
                p.chaves.emplace_back(chave, valor);
        }
        if (p.chaves.empty() && p.motivo.empty()) p.motivo = "Tudo já está do jeito certo.";
    } catch (const std::exception& e) {
        // Drops a half-built list, so that aplicar writes nothing for this preset.
        p.chaves.clear();
        p.motivo = "Não foi possível calcular o preset.";
        registrar("previa(" + p.system + ") falhou: " + e.what());
    }
    return p;
}

// Returns the full keys written. `preset.system` must be lower case, as previa makes it, because
// restaurar looks the record up by that form.
std::vector<std::string> aplicar(const Preset& preset) {
    std::vector<std::string> escritas;
    try {
        // What would change, with the value each key holds now.
        std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> planos;
        for (const auto& [chave, valor] : preset.chaves) {
            const std::string completa = preset.system + "." + chave;
            const auto antes = emufix::es_get(completa);
            // An absent key compares as different from any text, so it is planned too, with an
            // empty `antes` that becomes null in the record.
            if (antes != valor) planos.emplace_back(completa, valor, antes);
        }
        if (planos.empty()) {
            if (!preset.descartadas.empty())
                registrar(preset.system + " descartado: " + juntar(preset.descartadas, "; "));
            return {};
        }
        // The record must be readable before anything is written.
        ordered_json registro;
        try {
            registro = detail::ler_registro();
        } catch (const std::exception& e) {
            registrar("registro de " + preset.system + " falhou: " + e.what());
            return {};
        }
        // Write first: an earlier value is recorded only for a key whose write went through,
        // so a failed write leaves nothing to undo.
        std::vector<std::pair<std::string, std::optional<std::string>>> gravadas;
        std::vector<std::string> falhas;
        for (const auto& [completa, valor, antes] : planos) {
            const auto r = emufix::detail::gravar(completa, valor, "string");
            if (r == emufix::detail::Escrita::Gravado) {
                escritas.push_back(completa);
                gravadas.emplace_back(completa, antes);
            } else if (r == emufix::detail::Escrita::Falhou) {
                // A result other than Gravado or Falhou enters neither list: it is not recorded
                // for undo and not logged as a failure.
                falhas.push_back(completa);
            }
        }
        if (!falhas.empty()) registrar(preset.system + " não gravado: " + juntar(falhas, ", "));
        if (!gravadas.empty()) {
            try {
                auto& entrada = registro[preset.system];
                if (!entrada.is_object()) entrada = ordered_json::object();
                bool novo = false;
                for (const auto& [completa, antes] : gravadas) {
                    // The first earlier value stays. If "1" was replaced by "2" and now by "3",
                    // the record still says "1", and undo returns to the user's value.
                    if (entrada.contains(completa)) continue;
                    entrada[completa] = antes ? ordered_json(*antes) : ordered_json(nullptr);
                    novo = true;
                }
                if (novo) db::set_setting(CHAVE_APLICADO, nlohmann::json::parse(registro.dump()));
            } catch (const std::exception& e) {
                registrar("registro de " + preset.system + " falhou: " + e.what());
                // Without a record these values could never be undone: put the earlier ones back.
                for (const auto& [completa, antes] : gravadas) {
                    if (antes) emufix::detail::gravar(completa, *antes, "string");
                    else emufix::detail::apagar(completa);
                }
                // `escritas` still lists the keys just rolled back, so it must not be returned
                // here.
                return {};
            }
            registrar(preset.system + " [" + preset.faixa.value_or("") + "] " + preset.emulador + ": " +
                      juntar(escritas, ", "));
        }
        if (!preset.descartadas.empty())
            registrar(preset.system + " descartado: " + juntar(preset.descartadas, "; "));
    } catch (const std::exception& e) {
        registrar("aplicar(" + preset.system + ") falhou: " + e.what());
    }
    return escritas;
}

std::vector<std::string> restaurar(const std::string& system) {
    const std::string s = texto::minusculas(system);
    std::vector<std::string> tocadas;
    try {
        auto registro = detail::ler_registro();
        if (!registro.contains(s)) return {};
        // An entry whose write failed stays in the record, so a later undo can still put
        // its value back.
        ordered_json restantes = ordered_json::object();
        std::vector<std::string> falhas;
        // With {"snes.a": null, "snes.b": "1"}, snes.a is deleted and snes.b is set to "1" again.
        for (const auto& [completa, antes] : registro[s].items()) {
            const auto r = antes.is_null() ? emufix::detail::apagar(completa)
                                           : emufix::detail::gravar(completa, como_texto(antes), "string");
            if (r == emufix::detail::Escrita::Falhou) {
                restantes[completa] = antes;
                falhas.push_back(completa);
            } else if (r == emufix::detail::Escrita::Gravado) {
                // With any other result the key leaves the record without being listed as
                // restored.
                tocadas.push_back(completa);
            }
        }
        // Once the entry is gone, the next aplicar records fresh earlier values for this system.
        if (restantes.empty()) registro.erase(s);
        else registro[s] = restantes;
        db::set_setting(CHAVE_APLICADO, nlohmann::json::parse(registro.dump()));
        if (!tocadas.empty()) registrar(s + " restaurado: " + juntar(tocadas, ", "));
        if (!falhas.empty()) registrar(s + " não restaurado (fica para a próxima vez): " + juntar(falhas, ", "));
    } catch (const std::exception& e) {
        registrar("restaurar(" + s + ") falhou: " + e.what());
    }
    return tocadas;
}

// Full keys still waiting for an undo, sorted. An unreadable record answers like an empty one.
std::vector<std::string> aplicado_em(const std::string& system) {
    std::vector<std::string> chaves;
    try {
        const auto registro = detail::ler_registro();
        const std::string s = texto::minusculas(system);
        if (registro.contains(s))
            for (const auto& [k, v] : registro[s].items()) chaves.push_back(k);
        std::sort(chaves.begin(), chaves.end());
    } catch (...) {
    }
    return chaves;
}

std::vector<std::string> aplicar_antes_do_lancamento(const std::string& system, const std::string& arquivo) {
    if (!plataforma::E_WINDOWS) return {};
    try {
        if (!ativo()) return {};
        // An empty preset needs no check here: aplicar plans nothing, logs the discarded keys and
        // returns an empty list.
        return aplicar(previa(system, arquivo));
    } catch (const std::exception& e) {
        registrar("gancho(" + system + ") falhou: " + e.what());
        return {};
    }
}

}  // namespace tavix::otimizador
