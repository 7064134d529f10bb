/*
 * Lets the player pick a video renderer per console, keeps that choice together with the value it
 * replaced, and puts it back in place on request. The emulator's described settings decide which
 * key and values count, and a recorded choice is used only while its key and value are still among
 * them. Setting, reading and reasserting share one record per system in the settings database, so
 * the earlier value can be restored when the choice is cleared or moves to another key. Switch
 * with a yuzu fork bypasses the record and goes through emufix's own backend functions.
 */
#include "tavix_core/video_prefs.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulator_prefs.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::video_prefs {

// Order is priority: `opcoes` tries each label against all settings before the next one. Labels
// are compared trimmed and upper-cased, so entries here must be in capitals.
const std::vector<std::string> ROTULOS_VIDEO = {"VIDEO", "VIDEO DRIVER", "VIDEO RENDERER",
                                                "VIDEO CORE RENDERER"};

namespace {

// Matched against the whole upper-cased name, before any piecewise replacement.
const std::map<std::string, std::string> AMIGAVEL = {
    {"OPENGL", "OpenGL"},
    {"OPENGL CORE", "OpenGL Core"},
    {"VULKAN", "Vulkan"},
    {"D3D", "DirectX 11"},
    {"DIRECT3D", "DirectX"},
};

// Names that carry words of their own: the text table's key, for the player's language.
const std::map<std::string, const char*> AMIGAVEL_COM_TEXTO = {
    {"SOFTWARE", "video_prefs.software"},
    {"GDI", "video_prefs.gdi"},
};

// Keyed by the final display name, so a name that got a value suffix in `opcoes` has no tip.
const std::map<std::string, const char*> DICA = {
    {"Vulkan", "video_prefs.dica_vulkan"},
    {"OpenGL", "video_prefs.dica_opengl"},
};

// Changes only a to z, so the bytes of accented UTF-8 letters pass through intact whatever the
// locale.
std::string maiusculas_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The search resumes after the inserted text, so a replacement that contains `de` is not replaced
// again. `de` must not be empty.
void trocar_todos(std::string& s, const std::string& de, const std::string& para) {
    for (std::size_t p = s.find(de); p != std::string::npos; p = s.find(de, p + para.size()))
        s.replace(p, de.size(), para);
}

// `sistema` must already be in lower case; only the emulator name is lowered here.
bool legado(const std::string& sistema, const std::string& emulador) {
    const std::string emu = texto::minusculas(emulador);
    return sistema == "switch" &&
           std::find(emufix::YUZU_FORKS.begin(), emufix::YUZU_FORKS.end(), emu) != emufix::YUZU_FORKS.end();
}

std::string chave_do_ajuste(const std::string& sistema) { return "video_" + sistema; }

// `chave` has no system prefix, and an empty `anterior` means there was no earlier value to
// restore.
struct Registro {
    std::string chave, valor, anterior;
};

// A missing or non-string field reads as empty, and an empty key means no record. That is how the
// empty object stored by `set_video` clears a choice.
std::optional<Registro> registro(const std::string& sistema) {
    const auto v = db::get_setting(chave_do_ajuste(sistema));
    if (!v.is_object()) return std::nullopt;
    auto texto_de = [&](const char* k) {
        return v.contains(k) && v[k].is_string() ? v[k].get<std::string>() : std::string();
    };
    Registro r{texto_de("chave"), texto_de("valor"), texto_de("anterior")};
    if (r.chave.empty()) return std::nullopt;
    return r;
}

bool oferecido(const std::vector<Opcao>& ops, const std::string& valor) {
    return std::any_of(ops.begin(), ops.end(), [&](const Opcao& o) { return o.valor == valor; });
}

}  // namespace

namespace detail {

// Exact names win; otherwise known words are recased inside the capitals. "Direct3D11" becomes
// "DIRECT3D11", then "DirectX11", and the last loop makes it "DirectX 11".
std::string amigavel(const std::string& nome) {
    std::string s = maiusculas_ascii(texto::aparar(nome));
    if (const auto it = AMIGAVEL.find(s); it != AMIGAVEL.end()) return it->second;
    if (const auto it = AMIGAVEL_COM_TEXTO.find(s); it != AMIGAVEL_COM_TEXTO.end()) return i18n::t(it->second);
    trocar_todos(s, "DIRECTX ", "DirectX ");
    trocar_todos(s, "DIRECT3D", "DirectX");
    trocar_todos(s, "OPENGL", "OpenGL");
    trocar_todos(s, "VULKAN", "Vulkan");
    trocar_todos(s, "SOFTWARE", "Software");
    trocar_todos(s, "HARDWARE", "Hardware");
    for (std::size_t p = s.find("DirectX"); p != std::string::npos; p = s.find("DirectX", p + 7)) {
        const std::size_t fim = p + 7;
        if (fim < s.size() && s[fim] >= '0' && s[fim] <= '9') s.insert(fim, " ");
    }
    return s;
}

}  // namespace detail

// Returns the setting's key with its choices, or an empty key when nothing suitable is found,
// which callers test for.
std::pair<std::string, std::vector<Opcao>> opcoes(const std::string& sistema, const std::string& emulador) {
    if (emulador.empty()) return {};
    const auto descritos = otimizador::emulador::descrever(emulador, texto::minusculas(sistema));
    for (const auto& rotulo : ROTULOS_VIDEO) {
        for (const auto& [chave, d] : descritos) {
            // A setting with fewer than two choices leaves nothing to pick, so the search goes on.
            if (maiusculas_ascii(texto::aparar(d.rotulo)) != rotulo || d.escolhas.size() < 2) continue;
            std::vector<Opcao> ops;
            std::vector<std::string> vistos;
            for (const auto& e : d.escolhas) {
                std::string r = detail::amigavel(e.nome);
                const bool repetido = std::find(vistos.begin(), vistos.end(), r) != vistos.end();
                // The name is stored before its suffix is added, so a third duplicate is caught
                // too: values a and b both named "Vulkan" show as "Vulkan" and "Vulkan (b)".
                vistos.push_back(r);
                if (repetido) r += " (" + e.valor + ")";
                const auto dica = DICA.find(r);
                ops.push_back({r, e.valor, dica == DICA.end() ? std::string() : i18n::t(dica->second)});
            }
            return {chave, ops};
        }
    }
    return {};
}

// Outside the emufix case, an empty answer means no recorded choice applies to this emulator.
std::string get_video(const std::string& sistema, const std::string& emulador) {
    const std::string s = texto::minusculas(sistema);
    if (legado(s, emulador)) return emufix::get_switch_backend();
    const auto [chave, ops] = opcoes(s, emulador);
    const auto r = registro(s);
    if (chave.empty() || !r || r->chave != chave) return "";
    return oferecido(ops, r->valor) ? r->valor : "";
}

// A value that is not offered, such as an empty one, clears the choice.
void set_video(const std::string& sistema, const std::string& emulador, const std::string& valor) {
    const std::string s = texto::minusculas(sistema);
    if (legado(s, emulador)) {
        emufix::set_switch_backend(valor);
        emufix::apply_switch_backend(s);
        return;
    }
    const auto [chave, ops] = opcoes(s, emulador);
    auto r = registro(s);
    const bool valido = !chave.empty() && oferecido(ops, valor);
    // The old key is restored before anything new is written. When the key stays the same, the
    // record is kept for its earlier value.
    if (r && (!valido || r->chave != chave)) {
        const std::string completa = s + "." + r->chave;
        const auto desfeito = !r->anterior.empty() ? emufix::detail::gravar(completa, r->anterior, "string")
                                                   : emufix::detail::apagar(completa);
        if (desfeito == emufix::detail::Escrita::Falhou) {
            // The record stays, so a later change can still give the earlier value back.
            paths::log(emufix::TAG, completa + " não restaurado para " +
                                        (r->anterior.empty() ? std::string("o padrão") : r->anterior) +
                                        ": a escolha anterior continua registrada");
            return;
        }
        // Without this, the old key's earlier value would be taken for the new key's.
        r.reset();
    }
    if (!valido) {
        db::set_setting(chave_do_ajuste(s), nlohmann::json::object());
        return;
    }
    const std::string completa = s + "." + chave;
    // Changing from one choice to another keeps the value from before the first, not the previous
    // choice.
    const std::string anterior = r ? r->anterior : emufix::es_get(completa).value_or("");
    // The choice (and with it the earlier value) is recorded only once the value is in place.
    if (emufix::detail::gravar(completa, valor, "string") == emufix::detail::Escrita::Falhou) {
        paths::log(emufix::TAG, completa + " → " + valor + " não gravado (escolha do cliente)");
        return;
    }
    db::set_setting(chave_do_ajuste(s), {{"chave", chave}, {"valor", valor}, {"anterior", anterior}});
    paths::log(emufix::TAG, completa + " → " + valor + " (escolha do cliente; antes " + anterior + ")");
}

// Returns the value in force, or none when no choice applies or something throws; exceptions are
// logged and stop here.
std::optional<std::string> reafirmar(const std::string& sistema) {
    const std::string s = texto::minusculas(sistema);
    try {
        const std::string emu = emulator_prefs::emulador_efetivo(s, emulator_prefs::get_emulador(s));
        if (legado(s, emu)) return emufix::apply_switch_backend(s);
        const auto r = registro(s);
        if (!r) return std::nullopt;
        // A choice this emulator does not offer is left recorded but not written.
        if (get_video(s, emu) != r->valor) return std::nullopt;
        const std::string completa = s + "." + r->chave;
        if (emufix::es_get(completa) != r->valor) emufix::es_set(completa, r->valor, "string");
        // Overrides for single games are only reported in the log, never changed.
        for (const auto& [jogo, v] : emufix::es_game_overrides(s, r->chave)) {
            if (v != r->valor)
                paths::log(emufix::TAG, "AVISO: " + s + "[" + jogo + "]." + r->chave + "=" + v +
                                            " ignora a escolha do console");
        }
        return r->valor;
    } catch (const std::exception& e) {
        paths::log(emufix::TAG, "video_prefs.reafirmar(" + s + ") falhou: " + e.what());
    } catch (...) {
        paths::log(emufix::TAG, "video_prefs.reafirmar(" + s + ") falhou: erro desconhecido");
    }
    return std::nullopt;
}

bool tem_controle(const std::string& sistema, const std::string& emulador) {
    if (emulador.empty()) return false;
    const auto r = otimizador::emulador::recursos(emulador, texto::minusculas(sistema));
    return std::any_of(r.begin(), r.end(), [](const auto& par) { return par.first == "disableautocontrollers"; });
}

}  // namespace tavix::video_prefs
