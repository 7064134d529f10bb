/*
 * Serves a catalogue over HTTP from tables in memory, with faults that a test can switch on. The
 * constructor registers the manifest, link, stream and direct-file routes and writes a bootstrap
 * that points at this server; arquivo() adds a /cdn/ route for its file. Handlers and setters
 * share one Dados under its mutex, so a setting applies from the next request handled. The
 * pedidos_ functions read the server's own record of requests, not these tables.
 */
#include "tests/support/catalogo_falso.hpp"

#include <zip.h>

#include <set>
#include <stdexcept>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::teste {

namespace {

constexpr const char* CHAVE = "00000000-0000-4000-8000-000000000000";

// Percent-encodes byte by byte, keeping only the unreserved characters of URLs. "/" is encoded
// too, so a file name stays one path segment. "a b" becomes "a%20b", and "ç", two bytes in UTF-8,
// becomes "%C3%A7".
std::string codificar(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    // Unsigned, because a negative char would index outside `hex`. For 0xC3, c >> 4 is 12 ("C")
    // and c & 15 is 3 ("3").
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            r.push_back(static_cast<char>(c));
        } else {
            r.push_back('%');
            r.push_back(hex[c >> 4]);
            r.push_back(hex[c & 15]);
        }
    }
    return r;
}

}  // namespace

// Held by shared_ptr, with a copy in each route's handler, so it lives as long as any handler
// does. Pair keys are {system, file}. `m` guards the rest.
struct CatalogoFalso::Dados {
    mutable std::mutex m;
    // Consoles in the order they were first added; the `consoles` map would give them sorted by
    // name.
    std::vector<std::string> ordem;
    bool sistemas_como_objeto = false;
    std::map<std::string, nlohmann::json> consoles;
    std::map<std::string, int> falhas;
    std::map<std::string, std::chrono::milliseconds> esperas;
    std::set<std::string> gotejando;
    std::map<std::string, nlohmann::json> secoes;
    nlohmann::json manifesto = nlohmann::json::object();
    std::map<std::pair<std::string, std::string>, std::string> arquivos;
    std::map<std::pair<std::string, std::string>, std::string> md5s;
    // Bytes that /arquivo sends in place of the right ones, while the link still announces the
    // right size.
    std::map<std::pair<std::string, std::string>, std::string> errados;
    std::map<std::pair<std::string, std::string>, int> falhas_diretas;
    std::map<std::pair<std::string, std::string>, std::string> velhos;
    bool links_com_nome = false;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> partes;
    // Answers still to be given, the next one first; each request takes one away.
    std::map<std::pair<std::string, std::string>, std::vector<CatalogoFalso::RespostaCdn>> roteiros;
    std::map<std::pair<std::string, std::string>, std::uint64_t> lentas;
    std::map<std::pair<std::string, std::string>, CatalogoFalso::FaixaLenta> faixas_lentas;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const evento::Evento>> seguras;
    std::map<std::pair<std::string, std::string>, std::uint64_t> paradas;
    // Status without refresh, then status with refresh=1; 0 means that kind of request does not
    // fail.
    std::map<std::pair<std::string, std::string>, std::pair<int, int>> falhas_stream;
};

namespace {

// Used for registering the route, for making links and for looking up requests, so the three agree
// on the encoded form.
std::string caminho_cdn(const std::string& sistema, const std::string& nome) {
    return "/cdn/" + codificar(sistema) + "/" + codificar(nome);
}

}  // namespace

// An empty name, a size of 0 or an empty md5 leaves its field out altogether, which gives an entry
// as from a catalogue that does not know it.
nlohmann::json jogo(const std::string& file, const std::string& name, std::int64_t size,
                    const std::string& md5) {
    nlohmann::json j = {{"file", file}};
    if (!name.empty()) j["name"] = name;
    if (size != 0) j["size"] = size;
    if (!md5.empty()) j["md5"] = md5;
    return j;
}

std::string zip_em_memoria(const std::vector<std::pair<std::string, std::string>>& arquivos) {
    zip_error_t erro;
    zip_error_init(&erro);
    zip_source_t* fonte = zip_source_buffer_create(nullptr, 0, 0, &erro);
    if (!fonte) throw std::runtime_error("zip_source_buffer_create");
    zip_t* z = zip_open_from_source(fonte, ZIP_TRUNCATE, &erro);
    if (!z) throw std::runtime_error("zip_open_from_source");
    // zip_close drops the archive's reference to the source. This extra one keeps the buffer alive
    // to be read back below, and zip_source_free gives it up.
    zip_source_keep(fonte);
    for (const auto& [nome, bytes] : arquivos) {
        // libzip copies nothing here: the buffer must live until zip_close.
        zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
        if (!s || zip_file_add(z, nome.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
            throw std::runtime_error("zip_file_add " + nome);
        }
    }
    // The entries are read and compressed here, not when they were added.
    if (zip_close(z) < 0) throw std::runtime_error("zip_close");
    std::string r;
    zip_source_open(fonte);
    // The length of the finished archive is the position at its end; the source is then rewound to
    // be read from the start.
    zip_source_seek(fonte, 0, SEEK_END);
    const auto n = zip_source_tell(fonte);
    zip_source_seek(fonte, 0, SEEK_SET);
    r.resize(static_cast<std::size_t>(n));
    zip_source_read(fonte, r.data(), static_cast<zip_uint64_t>(n));
    zip_source_close(fonte);
    zip_source_free(fonte);
    return r;
}

CatalogoFalso::CatalogoFalso() : d_(std::make_shared<Dados>()) {
    auto d = d_;
    ServidorHttp* srv = &srv_;
    srv_.rota("/manifest.php", [d](const PedidoRecebido& p) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        const auto secao_pedida = p.parametro("section");
        if (!secao_pedida) {
            // A client that names the version it already has gets a short "unchanged" answer. A
            // manifest without a text catalog_version never matches, because the default is null,
            // and is sent whole.
            const auto versao = p.parametro("version");
            const auto atual = d->manifesto.value("catalog_version", nlohmann::json());
            if (versao && atual.is_string() && *versao == atual.get<std::string>()) {
                return json({{"unchanged", true}, {"catalog_version", atual}});
            }
            return json(d->manifesto);
        }
        const std::string secao = *secao_pedida;
        if (secao == "systems") {
            if (!d->sistemas_como_objeto) return json({{"systems", d->ordem}});
            // Keeps the order in which the consoles were added, where plain json would sort the
            // keys. The body is dumped here for the same reason. Each value is the number of
            // games, so a list of three gives 3.
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            for (const auto& s : d->ordem) o[s] = d->consoles.count(s) ? d->consoles.at(s).size() : 0;
            Rota r;
            r.cabecalhos = {{"Content-Type", "application/json"}};
            r.corpo = nlohmann::ordered_json({{"systems", o}}).dump();
            return r;
        }
        if (secao == "system") {
            const std::string nome = p.parametro("name").value_or("");
            Rota r;
            const auto f = d->falhas.find(nome);
            // A failure set for the console wins over its list, and works for a console that was
            // never added.
            if (f != d->falhas.end()) {
                r = Rota{.status = f->second, .corpo = "falhou"};
            } else {
                const auto c = d->consoles.find(nome);
                if (c == d->consoles.end()) {
                    r = json({{"error", "system_not_found"}}, 404);
                } else {
                    r = json({{"system", nome}, {"games", c->second}});
                }
            }
            // Applied after the answer is chosen, so a failure or a 404 is delayed as well.
            const auto e = d->esperas.find(nome);
            if (e != d->esperas.end()) r.espera_antes_cabecalhos = e->second;
            // Replaces the whole answer, including a failure or delay set for the same console. 1
            // MiB in blocks of 16 bytes is 65536 blocks, about nine hours at half a second each.
            if (d->gotejando.count(nome)) {
                // 16 bytes every half second, for hours.
                r = Rota{.tamanho_sintetico = std::uint64_t{1} << 20,
                         .espera_entre_blocos = std::chrono::milliseconds(500),
                         .bloco = 16};
            }
            return r;
        }
        // Other sections come back under their own name; one that was not set gives an empty
        // object.
        const auto s = d->secoes.find(secao);
        if (s != d->secoes.end()) return json({{secao, s->second}});
        return json(nlohmann::json::object());
    });
    srv_.rota("/getlink.php", [d, srv](const PedidoRecebido& p) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        const std::string sistema = p.parametro("system").value_or("");
        const std::string file = p.parametro("file").value_or("");
        // Looked up before the parts, so a file in parts needs an entry of its own as well;
        // partes() makes it.
        const auto a = d->arquivos.find({sistema, file});
        if (a == d->arquivos.end()) return json({{"error", "arquivo não encontrado"}}, 404);
        const auto pt = d->partes.find({sistema, file});
        // The links are joined with "|" in the order of the parts, and the size is their sum:
        // parts of 3 and 5 bytes give "size" as the text "8" and "bytes" as the number 8. This
        // answer carries no md5.
        if (pt != d->partes.end()) {
            std::string urls;
            std::size_t total = 0;
            for (const auto& nome : pt->second) {
                urls += (urls.empty() ? "" : "|") + srv->url(caminho_cdn(sistema, nome));
                total += d->arquivos[{sistema, nome}].size();
            }
            return json({{"urls", urls}, {"size", std::to_string(total)}, {"bytes", total}});
        }
        // The link's path ends in the file's name here. The /arquivo link below has the names in
        // its query, so its path says nothing of the file.
        if (d->links_com_nome) {
            nlohmann::json r = {{"url", srv->url(caminho_cdn(sistema, file))},
                                {"size", std::to_string(a->second.size())},
                                {"bytes", a->second.size()}};
            const auto m = d->md5s.find({sistema, file});
            if (m != d->md5s.end()) r["md5"] = m->second;
            return json(r);
        }
        nlohmann::json r = {{"url", srv->url("/arquivo?s=" + codificar(sistema) + "&f=" + codificar(file))},
                            {"size", std::to_string(a->second.size())},
                            {"bytes", a->second.size()}};
        const auto m = d->md5s.find({sistema, file});
        if (m != d->md5s.end()) r["md5"] = m->second;
        return json(r);
    });
    srv_.rota("/download.php", [d](const PedidoRecebido& p) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        const std::pair<std::string, std::string> chave{p.parametro("system").value_or(""),
                                                        p.parametro("file").value_or("")};
        const auto a = d->arquivos.find(chave);
        if (a == d->arquivos.end()) return Rota{.status = 404, .corpo = "não há"};
        const bool refresh = p.parametro("refresh") == "1";
        // Checked before the old bytes, so a failing stream sends neither copy. With {500, 0}, a
        // plain request gets 500 and one with refresh=1 goes on to the file.
        const auto fs_ = d->falhas_stream.find(chave);
        if (fs_ != d->falhas_stream.end()) {
            const int status = refresh ? fs_->second.second : fs_->second.first;
            if (status != 0) return Rota{.status = status, .corpo = "stream falhou"};
        }
        // The old copy is sent until the client asks with refresh=1, which gets the current bytes.
        const auto v = d->velhos.find(chave);
        return Rota{.cabecalhos = {{"Content-Type", "application/octet-stream"}},
                    .corpo = (!refresh && v != d->velhos.end()) ? v->second : a->second};
    });
    srv_.rota("/arquivo", [d](const PedidoRecebido& p) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        const std::pair<std::string, std::string> chave{p.parametro("s").value_or(""), p.parametro("f").value_or("")};
        const auto a = d->arquivos.find(chave);
        if (a == d->arquivos.end()) return Rota{.status = 404, .corpo = "não há"};
        // A failure set for the file wins over wrong bytes.
        const auto f = d->falhas_diretas.find(chave);
        if (f != d->falhas_diretas.end()) return Rota{.status = f->second, .corpo = "falhou"};
        const auto e = d->errados.find(chave);
        return Rota{.cabecalhos = {{"Content-Type", "application/octet-stream"}},
                    .corpo = e != d->errados.end() ? e->second : a->second};
    });
    escrever_bootstrap();
}

CatalogoFalso::~CatalogoFalso() = default;

void CatalogoFalso::links_com_nome(bool sim) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->links_com_nome = sim;
}

std::string CatalogoFalso::url_cdn(const std::string& sistema, const std::string& nome) const {
    return srv_.url(caminho_cdn(sistema, nome));
}

// The handler looks the file up at each request, so bytes changed later by arquivo() are the ones
// sent.
void CatalogoFalso::servir_na_cdn(const std::string& sistema, const std::string& nome) {
    auto d = d_;
    const std::pair<std::string, std::string> chave{sistema, nome};
    srv_.rota(caminho_cdn(sistema, nome), [d, chave](const PedidoRecebido& pedido) -> Rota {
        std::lock_guard<std::mutex> trava(d->m);
        const auto a = d->arquivos.find(chave);
        if (a == d->arquivos.end()) return Rota{.status = 404, .corpo = "não há"};
        RespostaCdn resposta;
        auto& roteiro = d->roteiros[chave];
        // The request takes its answer off the front. Once the script is used up, a default
        // RespostaCdn applies to the requests that follow.
        if (!roteiro.empty()) {
            resposta = roteiro.front();
            roteiro.erase(roteiro.begin());
        }
        // A web page in place of the file, as a host shows when it refuses a download. It and a
        // failing status return early, so no speed, hold or stop applies to them.
        if (resposta.html) {
            return Rota{.cabecalhos = {{"Content-Type", "text/html; charset=utf-8"}},
                        .corpo = "<!DOCTYPE html><html><body>limite de downloads</body></html>"};
        }
        if (resposta.status != 200) return Rota{.status = resposta.status, .corpo = "falhou"};
        Rota r{.cabecalhos = {{"Content-Type", "application/octet-stream"}}, .corpo = a->second};
        r.cortar_apos = resposta.cortar_apos;
        const auto l = d->lentas.find(chave);
        if (l != d->lentas.end()) {
            r.bytes_por_segundo = l->second;
            r.bloco = 16 * 1024;
        }
        if (const auto s = d->seguras.find(chave); s != d->seguras.end()) r.segurar_ate = s->second;
        const auto faixa = pedido.cabecalho("Range");
        // Applies to a request for the whole file or for an open range, such as "bytes=100-",
        // whose last character is "-". The block is the number of bytes let through, and the
        // ten-minute wait before the next block makes the transfer look stopped.
        if (const auto p = d->paradas.find(chave);
            p != d->paradas.end() && (!faixa || faixa->empty() || faixa->back() == '-')) {
            r.bloco = static_cast<std::size_t>(p->second);
            r.espera_entre_blocos = std::chrono::minutes(10);
        }
        // Applies to closed ranges, such as "bytes=100-199". It comes last, so its speed and its
        // cut replace those of cdn_lenta and of the script.
        if (const auto f = d->faixas_lentas.find(chave);
            f != d->faixas_lentas.end() && faixa && !faixa->empty() && faixa->back() != '-') {
            r.bytes_por_segundo = f->second.bytes_por_segundo;
            r.bloco = 16 * 1024;
            r.espera_antes_cabecalhos = f->second.espera_antes;
            r.cortar_apos = f->second.cortar_apos;
        }
        return r;
    });
}

// Registers each part as a file of its own, then the joined bytes under `file`, which gives the
// link its entry and the stream the whole file.
void CatalogoFalso::partes(const std::string& sistema, const std::string& file,
                           std::vector<std::pair<std::string, std::string>> partes) {
    std::vector<std::string> nomes;
    std::string todas;
    for (auto& [nome, bytes] : partes) {
        nomes.push_back(nome);
        // The bytes are appended before they are moved away on the next line.
        todas += bytes;
        arquivo(sistema, nome, std::move(bytes));
    }
    {
        // Released at the end of this block, because arquivo() locks the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> trava(d_->m);
        d_->partes[{sistema, file}] = std::move(nomes);
    }
    arquivo(sistema, file, std::move(todas));
}

void CatalogoFalso::roteiro_cdn(const std::string& sistema, const std::string& nome,
                                std::vector<RespostaCdn> roteiro) {
    // Replaces whatever was left of an earlier script.
    std::lock_guard<std::mutex> trava(d_->m);
    d_->roteiros[{sistema, nome}] = std::move(roteiro);
}

void CatalogoFalso::faixas_lentas_cdn(const std::string& sistema, const std::string& nome, FaixaLenta faixa) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->faixas_lentas[{sistema, nome}] = faixa;
}

void CatalogoFalso::segurar_cdn(const std::string& sistema, const std::string& nome,
                                std::shared_ptr<const evento::Evento> solta) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->seguras[{sistema, nome}] = std::move(solta);
}

void CatalogoFalso::cdn_lenta(const std::string& sistema, const std::string& nome, std::uint64_t bytes_por_segundo) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->lentas[{sistema, nome}] = bytes_por_segundo;
}

void CatalogoFalso::cdn_parada(const std::string& sistema, const std::string& nome, std::uint64_t apos) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->paradas[{sistema, nome}] = apos;
}

// Without `com_refresh` both kinds of request fail alike; with 0 there, refresh=1 succeeds after a
// plain request failed.
void CatalogoFalso::falhar_stream(const std::string& sistema, const std::string& nome, int status,
                                  std::optional<int> com_refresh) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->falhas_stream[{sistema, nome}] = {status, com_refresh.value_or(status)};
}

std::vector<PedidoRecebido> CatalogoFalso::pedidos_cdn(const std::string& sistema, const std::string& nome) const {
    return srv_.pedidos(caminho_cdn(sistema, nome));
}

std::uint64_t CatalogoFalso::enviado_cdn(const std::string& sistema, const std::string& nome) const {
    return srv_.corpo_enviado(caminho_cdn(sistema, nome));
}

// Runs at the end of the constructor, when the routes are in place, and overwrites a bootstrap
// already there.
void CatalogoFalso::escrever_bootstrap() const {
    const nlohmann::json b = {{"proxy_base", srv_.base()}, {"proxy_key", CHAVE}, {"fallback_base", ""}};
    escrever_arquivo(paths::BOOTSTRAP_FILE, b.dump());
}

void CatalogoFalso::console(const std::string& sistema, nlohmann::json jogos) {
    std::lock_guard<std::mutex> trava(d_->m);
    // Must come before the assignment, which adds the key. A console given again gets the new list
    // and keeps its place in the order.
    if (!d_->consoles.count(sistema)) d_->ordem.push_back(sistema);
    d_->consoles[sistema] = std::move(jogos);
}

void CatalogoFalso::sistemas_como_objeto(bool sim) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->sistemas_como_objeto = sim;
}

// A status of 0 removes the failure, and the console is listed again.
void CatalogoFalso::falhar_console(const std::string& sistema, int status) {
    std::lock_guard<std::mutex> trava(d_->m);
    if (status == 0) {
        d_->falhas.erase(sistema);
    } else {
        d_->falhas[sistema] = status;
    }
}

void CatalogoFalso::demorar_console(const std::string& sistema, std::chrono::milliseconds espera) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->esperas[sistema] = espera;
}

void CatalogoFalso::gotejar_console(const std::string& sistema) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->gotejando.insert(sistema);
}

// "systems" and "system" are answered before this table is looked at, so content set under those
// names is not sent.
void CatalogoFalso::secao(const std::string& nome, nlohmann::json conteudo) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->secoes[nome] = std::move(conteudo);
}

// `m` must be a JSON object: the route reads catalog_version with value(), which throws on other
// types.
void CatalogoFalso::manifesto(nlohmann::json m) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->manifesto = std::move(m);
}

void CatalogoFalso::arquivo(const std::string& sistema, const std::string& file, std::string bytes) {
    {
        std::lock_guard<std::mutex> trava(d_->m);
        d_->arquivos[{sistema, file}] = std::move(bytes);
    }
    // The bytes are stored first, so a request that reaches the new route finds the file.
    servir_na_cdn(sistema, file);
}

// Sent as given, without comparing it with the bytes, so a test can announce a wrong one. A link
// in parts does not carry it.
void CatalogoFalso::md5_do_link(const std::string& sistema, const std::string& file, const std::string& md5) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->md5s[{sistema, file}] = md5;
}

// Affects /arquivo alone: after links_com_nome(true) the links lead to the CDN route, which sends
// the right bytes.
void CatalogoFalso::direto_errado(const std::string& sistema, const std::string& file, std::string bytes) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->errados[{sistema, file}] = std::move(bytes);
}

void CatalogoFalso::falhar_direto(const std::string& sistema, const std::string& file, int status) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->falhas_diretas[{sistema, file}] = status;
}

void CatalogoFalso::stream_velho(const std::string& sistema, const std::string& file, std::string bytes) {
    std::lock_guard<std::mutex> trava(d_->m);
    d_->velhos[{sistema, file}] = std::move(bytes);
}

// With `refresh` false it counts the requests where the parameter is absent or is not "1", so the
// two kinds add up to the total for the file.
std::size_t CatalogoFalso::pedidos_de_stream(const std::string& sistema, const std::string& file,
                                             bool refresh) const {
    std::size_t n = 0;
    for (const auto& p : srv_.pedidos("/download.php")) {
        if (p.parametro("system") == sistema && p.parametro("file") == file &&
            (p.parametro("refresh") == "1") == refresh) {
            ++n;
        }
    }
    return n;
}

// Counts requests for this console's games; those for the list of consoles ask for "systems" and
// are left out.
std::size_t CatalogoFalso::pedidos_de_listagem(const std::string& sistema) const {
    std::size_t n = 0;
    for (const auto& p : srv_.pedidos("/manifest.php")) {
        if (p.parametro("section") == "system" && p.parametro("name") == sistema) ++n;
    }
    return n;
}

std::size_t CatalogoFalso::pedidos_de_link(const std::string& sistema, const std::string& file) const {
    std::size_t n = 0;
    for (const auto& p : srv_.pedidos("/getlink.php")) {
        if (p.parametro("system") == sistema && p.parametro("file") == file) ++n;
    }
    return n;
}

// Covers the direct links of every file together; requests to the CDN routes are not among them.
std::size_t CatalogoFalso::pedidos_de_arquivo() const { return srv_.contar("/arquivo"); }

}  // namespace tavix::teste
