/*
 * Plays the link proxy for tests by adding two routes to a server that the caller owns. A request
 * for a package's link yields an address that normally leads back to the second route, which
 * serves the stored bytes. The setters and both handlers share one state under one mutex, so a
 * test can change the answers between requests. Request counts are read from the server's own log.
 */
#include "tests/support/instaladores_falsos.hpp"

#include "tavix_core/http.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::teste {

namespace {
constexpr const char* CHAVE = "00000000-0000-4000-8000-000000000000";
}

struct InstaladoresFalsos::Dados {
    std::mutex m;
    std::map<std::string, std::pair<std::string, Rota>> pacotes;
    std::map<std::string, std::string> md5s;
    std::map<std::string, std::string> enderecos;
    nlohmann::json files = nlohmann::json::object();
    std::chrono::milliseconds espera_lista{0};
    int falha_lista = 0;
};

InstaladoresFalsos::InstaladoresFalsos(ServidorHttp& srv) : d_(std::make_shared<Dados>()), srv_(srv) {
    // The handlers hold their own shared_ptr, so the state stays valid for them even after this
    // object goes; the server is captured as a plain pointer.
    auto d = d_;
    ServidorHttp* s = &srv_;
    srv_.rota("/installer_links.php", [d, s](const PedidoRecebido& p) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        if (p.parametro("key") != CHAVE) return json({{"error", "chave inválida"}}, 403);
        if (p.parametro("list") == "1") {
            // A non-zero falha_lista is both the switch and the status sent, and the delay applies
            // to that failure as well.
            Rota r = d->falha_lista ? json({{"error", "indisponível"}}, d->falha_lista) : json({{"files", d->files}});
            r.espera_antes_cabecalhos = d->espera_lista;
            return r;
        }
        const std::string nome = p.parametro("file").value_or("");
        const auto e = d->enderecos.find(nome);
        // A name in neither map gets empty addresses, not an error status; endereco alone is
        // enough to make a name known.
        if (e == d->enderecos.end() && !d->pacotes.count(nome)) return json({{"url", ""}, {"mirror", ""}});
        nlohmann::json r = {{"url", e != d->enderecos.end() ? e->second
                                                            : s->url("/instalador?f=" + http::codificar_form(nome))},
                            {"mirror", ""}};
        if (const auto m = d->md5s.find(nome); m != d->md5s.end()) r["md5"] = m->second;
        return json(r);
    });
    srv_.rota("/instalador", [d](const PedidoRecebido& p) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        const auto a = d->pacotes.find(p.parametro("f").value_or(""));
        if (a == d->pacotes.end()) return Rota{.status = 404, .corpo = "não há"};
        // The model is copied, so the header and body set for this answer do not pile up in the
        // stored one.
        Rota r = a->second.second;
        r.cabecalhos.emplace_back("Content-Type", "application/zip");
        r.corpo = a->second.first;
        return r;
    });
    escrever_bootstrap();
}

void InstaladoresFalsos::pacote(const std::string& nome, std::string bytes, Rota modelo,
                                std::optional<std::string> md5, bool listar) {
    std::lock_guard<std::mutex> trava(d_->m);
    // The size has to be read before bytes is moved into pacotes below.
    if (listar) d_->files[nome] = bytes.size();
    if (md5) d_->md5s[nome] = *md5;
    d_->pacotes[nome] = {std::move(bytes), std::move(modelo)};
}

void InstaladoresFalsos::endereco(const std::string& nome, const std::string& url) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->enderecos[nome] = url;
}

void InstaladoresFalsos::listagem(nlohmann::json files) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->files = std::move(files);
}

void InstaladoresFalsos::demorar_lista(std::chrono::milliseconds espera) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->espera_lista = espera;
}

void InstaladoresFalsos::falhar_lista(int status) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->falha_lista = status;
}

void InstaladoresFalsos::escrever_bootstrap() const {
    // The key written here is the one the link route compares with; a request with another key
    // gets 403.
    const nlohmann::json b = {{"proxy_base", srv_.base()}, {"proxy_key", CHAVE}, {"fallback_base", ""}};
    escrever_arquivo(paths::BOOTSTRAP_FILE, b.dump());
}

std::size_t InstaladoresFalsos::pedidos_de_lista() const {
    std::size_t n = 0;
    for (const auto& p : srv_.pedidos("/installer_links.php")) {
        if (p.parametro("list") == "1") ++n;
    }
    return n;
}

std::size_t InstaladoresFalsos::pedidos_de_link(const std::string& nome) const {
    std::size_t n = 0;
    for (const auto& p : srv_.pedidos("/installer_links.php")) {
        if (p.parametro("file") == nome) ++n;
    }
    return n;
}

std::size_t InstaladoresFalsos::pedidos_de_bytes() const { return srv_.contar("/instalador"); }

}  // namespace tavix::teste
