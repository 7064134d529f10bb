/*
 * Answers the two catalogue routes with scripted JSON, but only after the raw query has passed a
 * check against that route's ordered key list; a bad query gets a 400 whose error text names the
 * fault. The constructor installs empty replies, so both routes work before a test scripts them.
 * Replies set through responder skip the query check.
 */
#include "tests/support/membros_falso.hpp"

#include <optional>

#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/db.hpp"

namespace tavix::teste {

namespace {

constexpr const char* CATEGORIAS = "/membros/jogos/categorias";
constexpr const char* JOGOS = "/membros/jogos";

// What is wrong with the raw query, or none.
std::optional<std::string> conferir(const std::string& consulta, const std::vector<std::string>& ordem) {
    std::vector<std::string> chaves;
    std::size_t ini = 0;
    // With <= an empty query still makes one pass and is refused for its missing '='. A trailing
    // '&' fails the same way: in "email=a&" the last pass starts at 8, the size, and sees an empty
    // pair.
    while (ini <= consulta.size()) {
        std::size_t fim = consulta.find('&', ini);
        if (fim == std::string::npos) fim = consulta.size();
        const std::string par = consulta.substr(ini, fim - ini);
        const auto igual = par.find('=');
        if (igual == std::string::npos) return "parâmetro sem '=': " + par;
        const std::string chave = par.substr(0, igual);
        const std::string valor = par.substr(igual + 1);
        if (chave != "email" && valor.empty()) return "parâmetro vazio: " + chave;
        // Checked on the undecoded text, since after decoding "+" and "%20" would look alike.
        if (valor.find(' ') != std::string::npos || valor.find("%20") != std::string::npos)
            return "espaço fora do formato de formulário em " + chave;
        chaves.push_back(chave);
        ini = fim + 1;
    }
    if (chaves.empty() || chaves.front() != "email") return std::string("email não é o primeiro parâmetro");
    // pos only moves forward, so optional keys may be left out but not swapped or repeated. For
    // games, email, category, page matches at 0, 2 and 4; a q after that searches from 5, reaches
    // the end and is refused.
    std::size_t pos = 0;
    for (const auto& c : chaves) {
        while (pos < ordem.size() && ordem[pos] != c) ++pos;
        if (pos == ordem.size()) return "parâmetro fora de ordem ou desconhecido: " + c;
        ++pos;
    }
    return std::nullopt;
}

Gerador validando(nlohmann::json resposta, std::vector<std::string> ordem) {
    return [resposta = std::move(resposta), ordem = std::move(ordem)](const PedidoRecebido& p) {
        if (auto erro = conferir(p.consulta, ordem)) return json({{"error", *erro}}, 400);
        return json(resposta);
    };
}

const std::vector<std::string> ORDEM_CATEGORIAS = {"email"};
const std::vector<std::string> ORDEM_JOGOS = {"email", "group", "category", "q", "page", "limit"};

}  // namespace

MembrosFalso::MembrosFalso(ServidorHttp::Opcoes opcoes) : srv_(std::move(opcoes)) {
    categorias({{"categories", nlohmann::json::array()}});
    jogos({{"games", nlohmann::json::array()}, {"total", 0}, {"page", 1}, {"pages", 1}});
}

void MembrosFalso::configurar(const std::string& email) const {
    db::set_setting(catalogo_membros::CHAVE_SERVICO, srv_.base());
    db::set_setting(catalogo_membros::CHAVE_EMAIL, email);
}

void MembrosFalso::categorias(const nlohmann::json& resposta) {
    srv_.rota(CATEGORIAS, validando(resposta, ORDEM_CATEGORIAS));
}

void MembrosFalso::jogos(const nlohmann::json& resposta) { srv_.rota(JOGOS, validando(resposta, ORDEM_JOGOS)); }

void MembrosFalso::responder(const Rota& rota) {
    srv_.rota(CATEGORIAS, rota);
    srv_.rota(JOGOS, rota);
}

std::vector<PedidoRecebido> MembrosFalso::pedidos_de_categorias() const { return srv_.pedidos(CATEGORIAS); }

std::vector<PedidoRecebido> MembrosFalso::pedidos_de_jogos() const { return srv_.pedidos(JOGOS); }

}  // namespace tavix::teste
