#include "tavix_core/traducoes.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/paths.hpp"

namespace tavix::traducoes {

namespace {

std::string maiusculas(std::string_view s) {
    std::string r(s);
    for (auto& c : r) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return r;
}

bool termina_base_ou_update(const std::string& tid) {
    return tid.size() == 16 && (tid.compare(13, 3, "000") == 0 || tid.compare(13, 3, "800") == 0);
}

// The record file as an object; anything unreadable or not an object counts as empty.
nlohmann::json ler_aplicadas() {
    try {
        std::ifstream f(arquivo_aplicadas(), std::ios::binary);
        if (!f) return nlohmann::json::object();
        std::stringstream ss;
        ss << f.rdbuf();
        auto j = nlohmann::json::parse(ss.str(), nullptr, false);
        if (j.is_object()) return j;
    } catch (...) {
    }
    return nlohmann::json::object();
}

}  // namespace

fs::path arquivo_aplicadas() { return paths::DATA_DIR / ARQUIVO_APLICADAS; }

bool mesmo_titulo(std::string_view a, std::string_view b) {
    const std::string x = maiusculas(a);
    const std::string y = maiusculas(b);
    if (x == y) return true;
    return x.size() == 16 && y.size() == 16 && x.compare(0, 13, y, 0, 13) == 0 &&
           termina_base_ou_update(x) && termina_base_ou_update(y);
}

std::string ajustar_a_atualizacao(const std::string& title_id, const ProgressoCb&,
                                  const evento::Evento* cancel) {
    std::vector<std::string> alvos;
    const nlohmann::json aplicadas = ler_aplicadas();
    for (const auto& [id, registro] : aplicadas.items()) {
        if (!registro.is_object() || !registro.contains("title_id") ||
            !registro["title_id"].is_string()) {
            continue;
        }
        if (mesmo_titulo(registro["title_id"].get<std::string>(), title_id)) alvos.push_back(id);
    }
    if (alvos.empty()) return {};
    if (cancel && cancel->is_set()) throw TraducaoCancelada();
    // Re-applying needs the translation catalogue and the package installer, which this
    // version does not carry yet: say so instead of reporting the translation as adjusted.
    throw ErroTraducao("Não foi possível ajustar a tradução à versão nova do jogo: o catálogo de "
                       "traduções não está disponível nesta versão.");
}

}  // namespace tavix::traducoes
