/*
 * Answers the catalogue and package link requests of a ServidorHttp from state a test can change
 * while the server runs. The route handlers and the methods share one Dados under its mutex, so a
 * change applies to the next request. pacote() records a package's paths for the link answer and
 * then gives each path its own route, while the pedidos methods read the server's request log
 * instead of keeping counts here.
 */
#include "tests/support/traducoes_falsas.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace tavix::teste {

// Held through a shared_ptr that the handlers copy, so the state outlives this object while the
// server keeps its routes.
struct TraducoesFalsas::Dados {
    std::mutex m;
    nlohmann::json catalogo = {{"traducoes", nlohmann::json::array()}};
    int falha = 0;
    // package name -> its address paths, in order
    std::map<std::string, std::vector<std::string>> caminhos;
};

TraducoesFalsas::TraducoesFalsas(ServidorHttp& srv) : d_(std::make_shared<Dados>()), srv_(srv) {
    auto d = d_;
    // The handlers take the server's address, not `this`, so they do not depend on this object
    // staying alive.
    ServidorHttp* s = &srv_;
    srv_.rota("/traducoes.php", [d](const PedidoRecebido&) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        if (d->falha != 0) return Rota{.status = d->falha, .corpo = "indisponível"};
        return json(d->catalogo);
    });
    srv_.rota("/installer_links.php", [d, s](const PedidoRecebido& p) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        if (p.parametro("pasta") != "traducoes") return json({{"error", "pasta desconhecida"}}, 404);
        const auto c = d->caminhos.find(p.parametro("file").value_or(""));
        if (c == d->caminhos.end()) return json({{"error", "arquivo não encontrado"}}, 404);
        // Both fields are present in the answer: a package with one address leaves "mirror" empty,
        // one with none leaves both empty.
        nlohmann::json r = {{"url", ""}, {"mirror", ""}};
        if (!c->second.empty()) r["url"] = s->url(c->second[0]);
        if (c->second.size() > 1) r["mirror"] = s->url(c->second[1]);
        return json(r);
    });
}

void TraducoesFalsas::catalogo(nlohmann::json corpo) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->catalogo = std::move(corpo);
}

// The stored catalogue is kept through a failure, so status 0 brings it back as it was.
void TraducoesFalsas::falhar_catalogo(int status) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->falha = status;
}

void TraducoesFalsas::pacote(const std::string& nome, std::vector<std::vector<Rota>> enderecos) {
    if (enderecos.size() > 2) throw std::invalid_argument("um pacote tem no máximo dois endereços");
    std::vector<std::string> caminhos;
    {
        std::lock_guard<std::mutex> trava(d_->m);
        // The first package given gets n = 1, so its two addresses are /traducao/1/0/pacote and
        // /traducao/1/1/pacote.
        const std::size_t n = d_->caminhos.size() + 1;
        for (std::size_t i = 0; i < enderecos.size(); ++i) {
            caminhos.push_back("/traducao/" + std::to_string(n) + "/" + std::to_string(i) + "/pacote");
        }
        d_->caminhos[nome] = caminhos;
    }
    for (std::size_t i = 0; i < enderecos.size(); ++i) srv_.rota(caminhos[i], std::move(enderecos[i]));
}

std::string TraducoesFalsas::endereco(const std::string& nome, std::size_t i) const {
    std::lock_guard<std::mutex> trava(d_->m);
    // An unknown package or address index throws std::out_of_range.
    return srv_.url(d_->caminhos.at(nome).at(i));
}

std::size_t TraducoesFalsas::pedidos_de_catalogo() const { return srv_.contar("/traducoes.php"); }

std::size_t TraducoesFalsas::pedidos_de_link(const std::string& nome) const {
    std::size_t n = 0;
    // Counts by the "file" parameter alone, so requests answered with 404 are included.
    for (const auto& p : srv_.pedidos("/installer_links.php")) {
        if (p.parametro("file") == nome) ++n;
    }
    return n;
}

std::vector<PedidoRecebido> TraducoesFalsas::pedidos_do_endereco(const std::string& nome, std::size_t i) const {
    std::string caminho;
    {
        // The lock covers only the copy of the path; the request log is read after it is released.
        std::lock_guard<std::mutex> trava(d_->m);
        caminho = d_->caminhos.at(nome).at(i);
    }
    return srv_.pedidos(caminho);
}

}  // namespace tavix::teste
