/*
 * Turns a member catalogue entry into something installable: its category text becomes a console
 * system, its links are filtered to those that can be fetched, and a chosen link is resolved to
 * the file's own address. Matching goes through `norm`, which feeds the name map on one side and
 * the game's category on the other. Sizes come in two steps: `medir` asks the server, and
 * `estimar` takes those numbers as arguments, falling back on the catalogue's size label and an
 * expansion factor. Size lookups answer 0 for "unknown" instead of raising, while resolving a
 * MediaFire page raises ErroInstalacao when no file address comes out of it.
 */
#include "tavix_core/i18n.hpp"
#include "tavix_core/instalar_membros.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "tavix_core/extractor.hpp"
#include "tavix_core/http.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/tamanho_zip.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::instalar_membros {

namespace fs = std::filesystem;

namespace detail {

// Category text to system. `por_nome` inserts these keys as they are and looks them up with a
// normalised category, so a new key must already be lower case, trimmed and without accents.
// Several categories may share one system, as "xbox one" and "xbox series" do.
const std::vector<std::pair<std::string, std::string>> SISTEMA_POR_CATEGORIA = {
    {"playstation 1", "psx"},  {"playstation 2", "ps2"}, {"playstation 2 - br", "ps2"},
    {"playstation 3", "ps3"},  {"playstation 4", "ps4"}, {"playstation 5", "ps5"},
    {"psp", "psp"},            {"psvita", "psvita"},     {"3ds", "3ds"},
    {"gamecube", "gamecube"},  {"switch", "switch"},     {"wii", "wii"},
    {"wiiu", "wiiu"},          {"sega saturn", "saturn"}, {"windows", "windows"},
    {"xbox", "xbox"},          {"xbox360", "xbox360"},   {"xbox one", "xboxone"},
    {"xbox series", "xboxone"},
};

// The pair order is the reverse of the table above: system first, display name second. The names
// go through `norm` when the map is built, so they may keep capitals here.
const std::vector<std::pair<std::string, std::string>> KORVEL = {
    {"3do", "3DO"},
    {"atari2600", "Atari 2600"},
    {"atari5200", "Atari 5200"},
    {"atari7800", "Atari 7800"},
    {"atomiswave", "Atomiswave"},
    {"colecovision", "ColecoVision"},
    {"cps1", "CPS-1"},
    {"cps2", "CPS-2"},
    {"cps3", "CPS-3"},
    {"dreamcast", "Dreamcast"},
    {"fbneo", "FBNeo"},
    {"fds", "Famicom Disk System"},
    {"gameandwatch", "Game & Watch"},
    {"gamegear", "Game Gear"},
    {"gb", "Game Boy"},
    {"gba", "Game Boy Advance"},
    {"gbc", "Game Boy Color"},
    {"jaguar", "Atari Jaguar"},
    {"lightgun", "Light Gun"},
    {"mame", "MAME"},
    {"mastersystem", "Master System"},
    {"megadrive", "Mega Drive"},
    {"model2", "Sega Model 2"},
    {"n64", "Nintendo 64"},
    {"naomi2", "Naomi 2"},
    {"nds", "Nintendo DS"},
    {"neogeo", "Neo Geo"},
    {"neogeocd", "Neo Geo CD"},
    {"nes", "NES"},
    {"ngp", "Neo Geo Pocket"},
    {"ngpc", "Neo Geo Pocket Color"},
    {"o2em", "Odyssey 2"},
    {"pcengine", "PC Engine"},
    {"pcenginecd", "PC Engine CD"},
    {"sega32x", "Sega 32X"},
    {"segacd", "Sega CD"},
    {"sg1000", "SG-1000"},
    {"snes", "SNES"},
    {"sufami", "Sufami Turbo"},
    {"supergrafx", "SuperGrafx"},
    {"vectrex", "Vectrex"},
    {"virtualboy", "Virtual Boy"},
    {"wswanc", "WonderSwan Color"},
};

}  // namespace detail

namespace {

using catalogo_membros::detail::endereco_web;

// Scheme, network location, path and query of an address.
struct PartesUrl {
    // Lower case, without the colon; empty when the address has none.
    std::string esquema;
    std::string rede;
    // Keeps its leading slash and its percent codes; callers decode it after splitting.
    std::string caminho;
    std::string consulta;
};

PartesUrl partes(std::string_view url) {
    PartesUrl r;
    const auto frag = url.find('#');
    if (frag != std::string_view::npos) url = url.substr(0, frag);
    const auto dois_pontos = url.find(':');
    const auto barra = url.find('/');
    // A colon ends a scheme only when it comes before the first slash; in "/a:b" it belongs to the
    // path.
    if (dois_pontos != std::string_view::npos && (barra == std::string_view::npos || dois_pontos < barra)) {
        r.esquema = texto::minusculas(url.substr(0, dois_pontos));
        url = url.substr(dois_pontos + 1);
    }
    if (url.starts_with("//")) {
        url = url.substr(2);
        // The host may be followed directly by a query: "//host?q=1" gives an empty path and keeps
        // "q=1".
        const auto fim = url.find_first_of("/?");
        r.rede = std::string(url.substr(0, fim));
        url = fim == std::string_view::npos ? std::string_view{} : url.substr(fim);
    }
    const auto q = url.find('?');
    r.caminho = std::string(url.substr(0, q));
    if (q != std::string_view::npos) r.consulta = std::string(url.substr(q + 1));
    return r;
}

bool e_mediafire(std::string_view url) {
    return http::host_de(url).find(detail::DOMINIO_MEDIAFIRE) != std::string::npos;
}

bool e_parceiro(std::string_view url) {
    return http::host_de(url).find(detail::MARCA_PARCEIRO) != std::string::npos;
}

// Written out by range because std::isalnum depends on the locale and is undefined for negative
// char values.
bool alnum_ascii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string sem_barras_finais(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Keeps a log entry on one line when an exception text or an address carries line breaks.
std::string uma_linha(std::string s) {
    std::replace(s.begin(), s.end(), '\r', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

// Strict standard Base64; none when the text is not that.
std::optional<std::string> de_base64_estrito(std::string_view texto) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    // OpenSSL takes the length as an int; the limit of half its range keeps the cast exact.
    if (!ctx || texto.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) return std::nullopt;
    EVP_DecodeInit(ctx.get());
    std::string saida(texto.size() + 64, '\0');  // decoded bytes never outnumber the text
    int n = 0;
    int fim = 0;
    auto* out = reinterpret_cast<unsigned char*>(saida.data());
    // The update step answers 0 or 1 on success, so only a negative result is an error.
    if (EVP_DecodeUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(texto.data()),
                         static_cast<int>(texto.size())) < 0)
        return std::nullopt;
    // An incomplete last group of characters shows up only here, so the text is not accepted
    // before this step passes.
    if (EVP_DecodeFinal(ctx.get(), out + n, &fim) != 1) return std::nullopt;
    saida.resize(static_cast<std::size_t>(n + fim));
    return saida;
}

// The value of the first attribute `nome` written with double quotes for which `aceita`
// answers true.
template <typename F>
std::optional<std::string> atributo(const std::string& pagina, std::string_view nome, F&& aceita) {
    const std::string marca = std::string(nome) + "=\"";
    std::size_t pos = 0;
    while ((pos = pagina.find(marca, pos)) != std::string::npos) {
        const std::size_t ini = pos + marca.size();
        const std::size_t fim = pagina.find('"', ini);
        // A value with no closing quote ends the search, as can happen in a page cut at the size
        // limit.
        if (fim == std::string::npos) break;
        std::string valor = pagina.substr(ini, fim - ini);
        if (aceita(valor)) return valor;
        // Resumes after the closing quote, so the text of a refused value is not searched again.
        pos = fim + 1;
    }
    return std::nullopt;
}

// A page must only ever hand the downloader a web address.
std::string endereco_de_arquivo(const std::string& url) {
    if (!endereco_web(url) || http::host_de(url).empty()) throw ErroInstalacao(i18n::frase("membros.mediafire_nao_liberou"));
    return url;
}

// Requests the page and takes the first of three answers: a response that is not HTML is the file
// itself; otherwise the first `href` whose host starts with "download"; otherwise the Base64 text
// in `data-scrambled-url`. Each result passes through `endereco_de_arquivo`. With none of them it
// raises ErroInstalacao.
std::string resolver_mediafire(std::string url) {
    // 14 is the length of "/file_premium/". Each pass shortens the address by 8 characters, so the
    // loop ends.
    for (std::size_t p; (p = url.find("/file_premium/")) != std::string::npos;) url.replace(p, 14, "/file/");

    http::Pedido pedido;
    pedido.url = url;
    pedido.cabecalhos = {{"User-Agent", detail::USER_AGENT}};
    pedido.timeout = std::chrono::seconds(30);
    std::optional<std::string> arquivo;
    std::string corpo;
    bool cheio = false;
    try {
        http::transmitir(
            pedido,
            [&](const http::Resposta& r) {
                // A response without a Content-Type counts as a file, since the empty text does
                // not contain "html".
                const std::string tipo = texto::minusculas(r.cabecalho("Content-Type").value_or(""));
                if (tipo.find("html") != std::string::npos) return true;
                arquivo = r.url;
                // Stops the transfer before the body: only the address is wanted here, not the
                // file's content.
                return false;
            },
            [&](std::string_view bloco) {
                // Takes only what still fits, so `corpo` never passes PAGINA_MAX and the
                // subtraction cannot wrap around.
                corpo.append(bloco.substr(0, detail::PAGINA_MAX - corpo.size()));
                cheio = corpo.size() >= detail::PAGINA_MAX;
                return !cheio;
            });
    } catch (const http::ErroStatus& e) {
        if (e.status() == 404) throw ErroInstalacao(i18n::frase("membros.mediafire_nao_existe"));
        throw ErroInstalacao(i18n::frase("membros.mediafire_erro", {{"status", e.status()}}));
    } catch (const http::ErroRede& e) {
        // Stopping from a callback comes back as an Abortada error. It is expected when the file
        // address was found or the page limit was reached; with neither, or with another kind of
        // failure, there is no page to work on.
        if (e.tipo() != http::Falha::Abortada || !(arquivo || cheio)) throw ErroInstalacao(i18n::frase("membros.mediafire_sem_pagina"));
    } catch (const http::ErroHttp&) {
        throw ErroInstalacao(i18n::frase("membros.mediafire_sem_pagina"));
    }
    if (arquivo) return endereco_de_arquivo(*arquivo);

    // A page cut at the limit may end in the middle of a UTF-8 character, so the bytes are
    // repaired before the search.
    const std::string pagina = texto::utf8_substituindo(corpo);
    auto href = atributo(pagina, "href", [](const std::string& v) {
        return endereco_web(v) && http::host_de(v).starts_with("download");
    });
    // Attribute values are HTML text, where "&" in a query is written "&amp;"; without decoding,
    // the parameters after the first would have wrong names.
    if (href) return endereco_de_arquivo(detail::decodificar_html(*href));
    auto embaralhado = atributo(pagina, "data-scrambled-url", [](const std::string&) { return true; });
    if (embaralhado) {
        auto bytes = de_base64_estrito(*embaralhado);
        // Text that is not valid Base64 skips this return and reaches the error below.
        if (bytes) return endereco_de_arquivo(texto::utf8_substituindo(*bytes));
    }
    throw ErroInstalacao(i18n::frase("membros.mediafire_nao_liberou"));
}

// The query already carries a non-empty expiry `e`.
bool ja_assinado(const std::string& url) {
    // Example: "a=1&e=1700" answers true; "e=&a=1" answers false because the value is empty.
    const std::string consulta = partes(url).consulta;
    std::size_t ini = 0;
    // With `<=` an empty query, or one ending in "&", gets one more pass with an empty pair; `ini`
    // then becomes size + 1 and the loop ends.
    while (ini <= consulta.size()) {
        std::size_t fim = consulta.find('&', ini);
        if (fim == std::string::npos) fim = consulta.size();
        const std::string_view par(consulta.data() + ini, fim - ini);
        const auto igual = par.find('=');
        if (igual != std::string_view::npos) {
            std::string chave(par.substr(0, igual));
            // Must come before the percent decoding: afterwards, a "+" that was written as "%2B"
            // would also turn into a space.
            std::replace(chave.begin(), chave.end(), '+', ' ');
            if (http::decodificar_url(chave) == "e" && !par.substr(igual + 1).empty()) return true;
        }
        ini = fim + 1;
    }
    return false;
}

// A failed signature is logged and the address is returned unsigned, so a signing error does not
// reach the caller. An address that is already signed is not signed again.
std::string assinar_parceiro(const std::string& url) {
    if (ja_assinado(url)) return url;
    try {
        return proxy_client::link_parceiro(url);
    } catch (const std::exception& e) {
        paths::log("CATALOGO", uma_linha("link do parceiro sem assinatura (" + std::string(e.what()) + "): " + url));
    } catch (...) {
        paths::log("CATALOGO", uma_linha("link do parceiro sem assinatura (erro desconhecido): " + url));
    }
    return url;
}

// A link chosen by the caller is used as given, without the `link_baixavel` filter. The size
// functions look only at the first element of the result.
std::vector<Link> considerados(const JogoMembro& jogo, const std::optional<Link>& link) {
    if (link) return {*link};
    return links_baixaveis(jogo);
}

// Python-like ismount: a different device from the parent, or the same inode as it.
bool ponto_de_montagem(const fs::path& p) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is never reported as a mount point, whatever
    // it points to.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    struct stat pai {};
    if (::lstat((p / "..").c_str(), &pai) != 0) return false;
    // The inode test covers the root folder, whose ".." is itself; the device test covers a disk
    // mounted below it.
    return st.st_dev != pai.st_dev || st.st_ino == pai.st_ino;
}

// Values above the signed range become its maximum instead of turning negative.
std::int64_t para_int64(std::uintmax_t n) {
    return n > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
}

bool espaco_ascii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Bytes from 0x80 up belong to UTF-8 characters outside ASCII and count as letters, so a unit
// followed by an accented letter is not taken for a whole word.
bool letra_de_palavra(unsigned char c) { return alnum_ascii(static_cast<char>(c)) || c == '_' || c >= 0x80; }

}  // namespace

namespace detail {

std::string ultimo_segmento(std::string_view url) {
    const std::string caminho = sem_barras_finais(partes(url).caminho);
    const auto barra = caminho.rfind('/');
    return http::decodificar_url(barra == std::string::npos ? caminho : caminho.substr(barra + 1));
}

std::string extensao(std::string_view url) {
    const std::string segmento = texto::minusculas(ultimo_segmento(url));
    // Double extensions are tried first because the search for the last dot would see only their
    // final part, such as ".gz" in "x.tar.gz".
    for (const auto& dupla : EXTS_DUPLAS) {
        if (segmento.ends_with(dupla)) return dupla;
    }
    const auto ponto = segmento.rfind('.');
    // A name that starts with its only dot (".zip") or ends in a dot ("jogo.") has no extension.
    if (ponto == std::string::npos || ponto == 0 || ponto + 1 == segmento.size()) return "";
    return segmento.substr(ponto);
}

// Answers 0 for any failure, so callers treat 0 as "size unknown".
std::int64_t tamanho_remoto(const std::string& url) {
    try {
        const auto r = http::head(url, {{"User-Agent", USER_AGENT}}, std::chrono::seconds(20));
        const std::string v = texto::aparar_ascii(r.cabecalho("Content-Length").value_or(""));
        std::int64_t n = 0;
        auto [fim, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole header must be a number that fits: "123abc", a negative value and an overflow
        // all give 0.
        if (ec != std::errc() || fim != v.data() + v.size() || n < 0) return 0;
        return n;
    } catch (...) {
        return 0;
    }
}

// Works in a single pass and does not decode its own output: "&amp;lt;" becomes "&lt;", not "<". A
// reference it does not recognise stays as written.
std::string decodificar_html(std::string_view s) {
    static const std::pair<std::string_view, std::string_view> NOMES[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"},
    };
    std::string r;
    r.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto fim = s[i] == '&' ? s.find(';', i + 1) : std::string_view::npos;
        // Ordinary characters also take this branch. A reference may have at most 11 characters
        // between "&" and ";", so a stray "&" is not paired with a distant semicolon.
        if (fim == std::string_view::npos || fim - i > 12) {
            r.push_back(s[i++]);
            continue;
        }
        const std::string_view ref = s.substr(i + 1, fim - i - 1);
        std::optional<std::string> troca;
        if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            const std::string_view num = ref.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), cp, hex ? 16 : 10);
            // Zero, values above the Unicode limit and surrogates are refused, as is a number with
            // trailing text. "&#65;" and "&#x41;" both give "A".
            if (ec == std::errc() && p == num.data() + num.size() && !num.empty() && cp > 0 && cp <= 0x10FFFF &&
                !(cp >= 0xD800 && cp <= 0xDFFF)) {
                utf8proc_uint8_t buf[4];
                const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
                troca = std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
            }
        } else {
            for (const auto& [nome, valor] : NOMES) {
                if (ref == nome) troca = std::string(valor);
            }
        }
        if (troca) {
            r += *troca;
            i = fim + 1;
        } else {
            // Copies only the "&", so a valid reference further on is still found: "&x&amp;"
            // becomes "&x&".
            r.push_back(s[i++]);
        }
    }
    return r;
}

}  // namespace detail

// Decomposes the text, drops the combining marks, then trims and lowers it: " Pokémon " becomes
// "pokemon". Null and empty both give "".
std::string norm(const std::optional<std::string>& s) {
    if (!s || s->empty()) return "";
    utf8proc_uint8_t* nfd = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s->data()),
                                static_cast<utf8proc_ssize_t>(s->size()), &nfd,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
    std::string sem_marcas;
    // A negative count means the text could not be decomposed, for example because of invalid
    // UTF-8; it is then used with its accents.
    if (n < 0) {
        sem_marcas = *s;
    } else {
        const utf8proc_uint8_t* p = nfd;
        const utf8proc_uint8_t* fim = nfd + n;
        while (p < fim) {
            utf8proc_int32_t cp = 0;
            const auto k = utf8proc_iterate(p, fim - p, &cp);
            // Without this stop, a step of zero would repeat forever.
            if (k <= 0) break;
            if (utf8proc_category(cp) != UTF8PROC_CATEGORY_MN) sem_marcas.append(reinterpret_cast<const char*>(p), k);
            p += k;
        }
    }
    // utf8proc_map allocates the result with malloc and leaves it to the caller; freeing a null
    // pointer does nothing.
    std::free(nfd);
    return texto::minusculas(texto::aparar(sem_marcas));
}

// Built once, on the first call. The second loop overwrites, so on an equal key the display name
// table wins over the category table.
const std::map<std::string, std::string>& por_nome() {
    static const std::map<std::string, std::string> mapa = [] {
        std::map<std::string, std::string> m;
        for (const auto& [chave, sistema] : detail::SISTEMA_POR_CATEGORIA) m[chave] = sistema;
        for (const auto& [sistema, nome] : detail::KORVEL) m[norm(nome)] = sistema;
        return m;
    }();
    return mapa;
}

std::optional<std::string> sistema_do_jogo(const JogoMembro& jogo) {
    const auto& mapa = por_nome();
    auto it = mapa.find(norm(jogo.categoria));
    if (it == mapa.end()) return std::nullopt;
    return it->second;
}

// A MediaFire address needs no extension, because `resolver` finds the file later. Other addresses
// need a path ending in a dot and 2 to 5 ASCII letters or digits: ".7z" passes, ".torrent" does
// not.
bool link_baixavel(const std::string& url) {
    if (!endereco_web(url)) return false;
    if (e_mediafire(url)) return true;
    const std::string caminho = sem_barras_finais(partes(url).caminho);
    const auto ponto = caminho.rfind('.');
    if (ponto == std::string::npos) return false;
    const std::size_t n = caminho.size() - ponto - 1;
    // The character test also refuses a dot in an earlier folder: "/v1.2/abc" leaves "2/abc",
    // whose slash fails.
    return n >= 2 && n <= 5 &&
           std::all_of(caminho.begin() + static_cast<std::ptrdiff_t>(ponto) + 1, caminho.end(), alnum_ascii);
}

std::vector<Link> links_baixaveis(const JogoMembro& jogo) {
    std::vector<Link> r;
    for (const auto& l : jogo.links) {
        // Catalogue order is kept, which matters because measuring and estimating use the first
        // link.
        if (link_baixavel(l.url)) r.push_back(l);
    }
    return r;
}

bool pode_instalar(const JogoMembro& jogo) {
    return sistema_do_jogo(jogo).has_value() && !links_baixaveis(jogo).empty();
}

std::string resolver(const std::string& url) {
    if (e_mediafire(url)) return resolver_mediafire(url);
    if (e_parceiro(url)) return assinar_parceiro(url);
    return url;
}

// A MediaFire page stays as it is, since a browser can open it; only partner links need the
// signature.
std::string link_para_navegador(const std::string& url) {
    if (e_parceiro(url)) return assinar_parceiro(url);
    return url;
}

std::string tamanho_legivel(double n) { return i18n::tamanho_frase(n).pt; }

// Reads a number, optional spaces and a unit, ignoring whatever follows. Answers 0 when the number
// or a known unit is missing.
std::int64_t bytes_do_rotulo(const std::optional<std::string>& rotulo) {
    if (!rotulo) return 0;
    const std::string& s = *rotulo;
    std::size_t i = 0;
    while (i < s.size() && espaco_ascii(s[i])) ++i;
    const std::size_t ini = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == ',')) ++i;
    std::string numero = s.substr(ini, i - ini);
    if (numero.empty()) return 0;
    while (i < s.size() && espaco_ascii(s[i])) ++i;
    std::optional<std::int64_t> fator;
    for (const auto& [unidade, valor] : detail::UNIDADES) {
        if (s.size() - i < unidade.size()) continue;
        if (texto::minusculas(s.substr(i, unidade.size())) != texto::minusculas(unidade)) continue;
        const std::size_t depois = i + unidade.size();
        // The unit must end there: "MBps" does not count as "MB".
        if (depois < s.size() && letra_de_palavra(static_cast<unsigned char>(s[depois]))) continue;
        fator = valor;
        break;
    }
    if (!fator) return 0;
    // A comma makes the dots thousands separators: "1.234,5" becomes "1234.5". Without a comma,
    // the dot is the decimal point, as in "1.5".
    if (numero.find(',') != std::string::npos) {
        numero.erase(std::remove(numero.begin(), numero.end(), '.'), numero.end());
        std::replace(numero.begin(), numero.end(), ',', '.');
    }
    double x = 0;
    auto [fim, ec] = std::from_chars(numero.data(), numero.data() + numero.size(), x);
    // A number read only in part is refused: "1.2.3" stops after "1.2" and gives 0.
    if (ec != std::errc() || fim != numero.data() + numero.size()) return 0;
    const double bytes = std::trunc(x * static_cast<double>(*fator));
    // The limit lies just below the largest 64-bit signed value, beyond which the cast would be
    // undefined.
    if (!std::isfinite(bytes) || bytes >= 9.2e18) return 0;
    return static_cast<std::int64_t>(bytes);
}

std::string rotulo_do_disco(const fs::path& alvo) {
    if constexpr (plataforma::E_WINDOWS) {
        // The drive part ("D:\\"), or the whole path when it has none.
        const std::string caminho = alvo.string();
        const char c = caminho.empty() ? '\0' : caminho[0];
        const bool letra = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (letra && caminho.size() >= 2 && caminho[1] == ':') return caminho.substr(0, 2) + "\\";
        return caminho;
    }
    try {
        std::error_code ec;
        fs::path p = fs::absolute(alvo, ec);
        if (ec) return "";
        // Resolves symbolic links first, so the climb through the parents follows the disk that
        // really holds the folder.
        fs::path real = fs::weakly_canonical(p, ec);
        p = ec ? p.lexically_normal() : real;
        while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
        while (!ponto_de_montagem(p) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
        // The climb goes to the nearest existing folder and then to its mount point. Ending at the
        // root means no separate disk, which has an empty label; a disk mounted at "/media/x"
        // gives "/media/x".
        if (p == p.root_path()) return "";
        return sem_barras_finais(p.string());
    } catch (...) {
        return "";
    }
}

std::int64_t tamanho_do_servidor(const JogoMembro& jogo, const std::optional<Link>& link) {
    const auto links = considerados(jogo, link);
    // A MediaFire link leads to a page, whose length would be mistaken for the game's size.
    if (links.empty() || e_mediafire(links.front().url)) return 0;
    return detail::tamanho_remoto(links.front().url);
}

// The second value is present only for a ".zip" whose download size is known and whose unpacked
// size could be read; otherwise `estimar` works it out.
std::pair<std::int64_t, std::optional<std::int64_t>> medir(const JogoMembro& jogo, const std::optional<Link>& link) {
    const std::int64_t tamanho = tamanho_do_servidor(jogo, link);
    std::optional<std::int64_t> extraido;
    if (tamanho > 0) {
        const auto links = considerados(jogo, link);
        if (!links.empty() && detail::extensao(links.front().url) == ".zip") {
            if (auto n = tamanho_zip::tamanho_descompactado(links.front().url, tamanho)) extraido = para_int64(*n);
        }
    }
    return {tamanho, extraido};
}

std::optional<Estimativa> estimar(const JogoMembro& jogo, std::optional<std::int64_t> tamanho,
                                  const std::optional<Link>& link, std::optional<std::int64_t> extraido) {
    const auto sistema = sistema_do_jogo(jogo);
    if (!sistema) return std::nullopt;
    const auto links = considerados(jogo, link);
    Estimativa e;
    e.formato = links.empty() ? "" : detail::extensao(links.front().url);
    // A missing, zero or negative size falls back to the catalogue label, which may itself give 0.
    e.download = tamanho && *tamanho > 0 ? *tamanho : bytes_do_rotulo(jogo.tamanho);
    // `is_archive` takes a path, so a made-up file name carries the extension.
    const bool arquivo = !e.formato.empty() && extractor::is_archive(fs::path("pacote" + e.formato));
    const bool imagem_ps3 = *sistema == "ps3" && e.formato == ".iso";
    const bool medido = arquivo && extraido && *extraido > 0;
    const auto download = static_cast<std::uintmax_t>(e.download);
    if (medido) {
        e.instalado = *extraido;
    } else if (arquivo) {
        e.instalado = para_int64(extractor::detail::bytes_necessarios(download, extractor::expansion_factor(download)));
    } else {
        e.instalado = e.download;
    }
    // An archive and its extracted content share the disk for a while: 4 GB that unpack to 6 GB
    // need 10 GB. A PS3 image is also counted twice, so 20 GB need 40 GB. Another plain file needs
    // only its own size. MARGEM is added afterwards.
    const std::int64_t pico = arquivo || imagem_ps3 ? e.download + e.instalado : e.download;
    e.compactado = arquivo || imagem_ps3;
    e.necessario = para_int64(extractor::detail::bytes_necessarios(static_cast<std::uintmax_t>(pico), MARGEM));
    const fs::path roms = paths::roms_dir();
    // A ROM folder that does not exist yet will be made on the disk of its nearest
    // existing parent: that disk's free space is the one that counts.
    fs::path existente = roms;
    while (!paths::existe(existente) && existente.has_parent_path() && existente.parent_path() != existente)
        existente = existente.parent_path();
    e.livre = para_int64(extractor::detail::free_bytes(existente));
    e.disco = rotulo_do_disco(roms);
    // True only when an archive's unpacked size was measured; a plain file leaves it false even
    // when the server gave its size.
    e.exato = medido;
    return e;
}

}  // namespace tavix::instalar_membros
