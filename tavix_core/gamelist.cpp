#include "tavix_core/gamelist.hpp"

#include <expat.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::gamelist {

const std::set<std::string> TAGS_DO_USUARIO = {"playcount", "lastplayed", "favorite", "hidden"};

namespace {

constexpr std::string_view TAG = paths::tag::GAMELIST;

// Layout is kept: white-space text stays in the tree. Comments, processing instructions
// and the document type are not read, so they are not written back.
constexpr unsigned OPCOES_DE_LEITURA = pugi::parse_cdata | pugi::parse_escapes |
                                       pugi::parse_wconv_attribute | pugi::parse_eol |
                                       pugi::parse_ws_pcdata;

[[noreturn]] void falhar(const std::string& o_que, const fs::path& p, int erro) {
    throw fs::filesystem_error(o_que, p, std::error_code(erro, std::generic_category()));
}

// Memory touched for the first time costs a fault per page; for a large buffer, huge pages
// (where the system gives them on request) make that a handful instead of thousands.
void pedir_paginas_grandes(std::string& s) {
    constexpr std::uintptr_t PAGINA = std::uintptr_t{2} << 20;
    if (s.capacity() < 2 * PAGINA) return;
    const auto a = reinterpret_cast<std::uintptr_t>(s.data());
    const std::uintptr_t inicio = (a + PAGINA - 1) & ~(PAGINA - 1);
    const std::uintptr_t fim = (a + s.capacity()) & ~(PAGINA - 1);
    if (fim > inicio) ::madvise(reinterpret_cast<void*>(inicio), fim - inicio, MADV_HUGEPAGE);
}

// Whole file into memory; raises filesystem_error.
std::string ler_bytes(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) falhar("não foi possível abrir", p, errno);
    std::string dados;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        dados.reserve(static_cast<std::size_t>(st.st_size));
        pedir_paginas_grandes(dados);
    }
    char bloco[65536];
    for (;;) {
        const ssize_t n = ::read(fd, bloco, sizeof bloco);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            falhar("não foi possível ler", p, e);
        }
        if (n == 0) break;
        dados.append(bloco, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return dados;
}

using paths::existe;
// Something (even a dangling link) sits at that name.
bool ocupado(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

void escrever_tudo(int fd, std::string_view bytes, const fs::path& p) {
    const char* d = bytes.data();
    std::size_t falta = bytes.size();
    while (falta > 0) {
        const ssize_t n = ::write(fd, d, falta);
        if (n < 0) {
            if (errno == EINTR) continue;
            falhar("não foi possível gravar", p, errno);
        }
        d += n;
        falta -= static_cast<std::size_t>(n);
    }
}

// A private file beside `alvo`, named so that no scan takes it for a game (hidden, ".xml").
struct Temporario {
    fs::path caminho;
    int fd = -1;
    bool manter = false;

    explicit Temporario(const fs::path& alvo, mode_t modo) {
        const fs::path pasta = alvo.has_parent_path() ? alvo.parent_path() : fs::path(".");
        std::string modelo = (pasta / ("." + alvo.filename().string() + ".XXXXXX.xml")).string();
        fd = ::mkostemps(modelo.data(), 4, O_CLOEXEC);
        if (fd < 0) falhar("não foi possível criar o arquivo temporário", alvo, errno);
        caminho = modelo;
        ::fchmod(fd, modo);
    }
    void gravar(std::string_view bytes) {
        escrever(bytes);
        fechar();
    }
    void escrever(std::string_view bytes) { escrever_tudo(fd, bytes, caminho); }
    // Flushed to the disk and closed.
    void fechar() {
        if (::fsync(fd) != 0) falhar("não foi possível gravar", caminho, errno);
        const int r = ::close(fd);
        fd = -1;
        if (r != 0) falhar("não foi possível gravar", caminho, errno);
    }
    ~Temporario() {
        if (fd >= 0) ::close(fd);
        if (!manter && !caminho.empty()) ::unlink(caminho.c_str());
    }
    Temporario(const Temporario&) = delete;
    Temporario& operator=(const Temporario&) = delete;
};

void sincronizar_pasta(const fs::path& arquivo) {
    const fs::path pasta = arquivo.has_parent_path() ? arquivo.parent_path() : fs::path(".");
    const int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

mode_t modo_de(const fs::path& p, mode_t padrao) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_mode & 07777;
    return padrao;
}

// A one-time copy of `original` at `bak`, with the bytes already read, in two steps: the bytes
// are written whole and flushed under a temporary name (`preparar`, which may run on another
// thread), then the copy takes its name only when nothing stands there (`nomear`). Never
// replaces an existing backup.
struct CopiaUnica {
    fs::path original, bak;
    std::optional<Temporario> tmp;

    void preparar(std::string_view bytes) {
        if (ocupado(bak)) return;
        tmp.emplace(bak, modo_de(original, 0644));
        tmp->gravar(bytes);
    }
    void nomear() {
        if (!tmp) return;
        // link() refuses an existing name, so a backup made meanwhile is never overwritten.
        if (::link(tmp->caminho.c_str(), bak.c_str()) == 0) {
            tmp.reset();  // the temporary name goes
            sincronizar_pasta(bak);
            return;
        }
        const int e = errno;
        if (e == EEXIST) return;
        // File systems without hard links (FAT, exFAT): move it, still only when absent.
        if (ocupado(bak)) return;
        if (::rename(tmp->caminho.c_str(), bak.c_str()) != 0) falhar("não foi possível criar o backup", bak, errno);
        tmp->manter = true;
        sincronizar_pasta(bak);
    }
};

void criar_copia_unica(const fs::path& original, const fs::path& bak, std::string_view bytes) {
    CopiaUnica c{original, bak, std::nullopt};
    c.preparar(bytes);
    c.nomear();
}

void copiar_para_backup(const fs::path& gamelist, std::string_view bytes) {
    criar_copia_unica(gamelist, caminho_do_backup(gamelist), bytes);
}

// ---- UTF-8 ----

// Decodes the sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
std::size_t decodificar(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n;
    char32_t minimo;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, minimo = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, minimo = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, minimo = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void codificar(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

using texto::e_espaco;

bool so_espaco(std::string_view s) {
    for (const char c : s) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return aparar(s).empty();
    }
    return true;
}

// ---- serialisation ----

void escapar(std::string& out, std::string_view s, bool atributo) {
    std::size_t i = 0, corrido = 0;  // s[corrido, i) is copied as it stands
    auto soltar = [&] {
        out.append(s.data() + corrido, i - corrido);
    };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t n = decodificar(s, i, cp);
            if (n == 0) {
                soltar();
                out += "\xEF\xBF\xBD";  // a byte that is not UTF-8
                corrido = ++i;
            } else if (cp == 0xFFFE || cp == 0xFFFF) {
                soltar();
                corrido = i += n;
            } else {
                i += n;
            }
            continue;
        }
        const char* troca = nullptr;
        switch (c) {
            case '&': troca = "&amp;"; break;
            case '<': troca = "&lt;"; break;
            case '>': troca = "&gt;"; break;
            case '"': troca = atributo ? "&quot;" : nullptr; break;
            case '\n': troca = atributo ? "&#10;" : nullptr; break;
            // A raw CR would come back as LF on the next read (end-of-line handling):
            // written as a reference in text too, it reads back as itself.
            case '\r': troca = "&#13;"; break;
            case '\t': troca = atributo ? "&#9;" : nullptr; break;
            default:
                if (c < 0x20) troca = "";  // other controls cannot be carried
        }
        if (troca) {
            soltar();
            out += troca;
            corrido = i + 1;
        }
        ++i;
    }
    soltar();
}

bool e_texto(pugi::xml_node n) {
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

bool tem_conteudo(pugi::xml_node e) {
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) return true;
        if (e_texto(c) && *c.value()) return true;
    }
    return false;
}

// Turns CDATA into text and joins neighbouring texts, so an element's text is one node.
void normalizar(pugi::xml_node raiz) {
    std::vector<pugi::xml_node> pilha{raiz};
    while (!pilha.empty()) {
        pugi::xml_node e = pilha.back();
        pilha.pop_back();
        pugi::xml_node c = e.first_child();
        while (c) {
            pugi::xml_node prox = c.next_sibling();
            if (c.type() == pugi::node_element) {
                pilha.push_back(c);
            } else if (e_texto(c)) {
                if (c.type() == pugi::node_cdata || (prox && e_texto(prox))) {
                    std::string junto = c.value();
                    while (prox && e_texto(prox)) {
                        junto += prox.value();
                        pugi::xml_node depois = prox.next_sibling();
                        e.remove_child(prox);
                        prox = depois;
                    }
                    pugi::xml_node t = e.insert_child_before(pugi::node_pcdata, c);
                    t.set_value(junto.c_str());
                    e.remove_child(c);
                }
            }
            c = prox;
        }
    }
}

// Replaces the run of text nodes that starts at `inicio` (up to the next element) by one
// node holding `novo`, when that run is only white space.
void trocar_espaco(pugi::xml_node pai, pugi::xml_node antes_de, pugi::xml_node inicio,
                   const std::string& novo) {
    // Usually one text node, or none.
    if (inicio && e_texto(inicio) && inicio.next_sibling() == antes_de) {
        // Mostly it already is the new text (a file this program laid out): that compare
        // stops after a few bytes.
        const char* atual = inicio.value();
        if (std::strcmp(atual, novo.c_str()) != 0 && so_espaco(atual)) inicio.set_value(novo.c_str());
        return;
    }
    std::string atual;
    std::vector<pugi::xml_node> nos;
    for (pugi::xml_node n = inicio; n && n.type() != pugi::node_element; n = n.next_sibling()) {
        if (e_texto(n)) {
            atual += n.value();
            nos.push_back(n);
        }
    }
    if (!so_espaco(atual)) return;
    for (auto& n : nos) pai.remove_child(n);
    pugi::xml_node t = antes_de ? pai.insert_child_before(pugi::node_pcdata, antes_de)
                                : pai.append_child(pugi::node_pcdata);
    t.set_value(novo.c_str());
}

bool tem_elementos(pugi::xml_node e) {
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) return true;
    }
    return false;
}

struct Checagem {
    XML_Parser parser = nullptr;
    bool recusado = false;
};

void XMLCALL entidade_declarada(void* dados, const XML_Char*, int parametro, const XML_Char*, int,
                                const XML_Char*, const XML_Char*, const XML_Char*,
                                const XML_Char*) {
    if (parametro) return;
    auto* c = static_cast<Checagem*>(dados);
    c->recusado = true;
    XML_StopParser(c->parser, XML_FALSE);
}

void XMLCALL entidade_pulada(void* dados, const XML_Char*, int parametro) {
    if (parametro) return;
    auto* c = static_cast<Checagem*>(dados);
    c->recusado = true;
    XML_StopParser(c->parser, XML_FALSE);
}

// Set by the serialiser when a name it wrote would make the document unreadable.
struct Validade {
    bool ok = true;
    std::vector<std::string> nomes_aceitos;  // names already found valid (they repeat)
};

std::string serializar_com_reserva(pugi::xml_node raiz, Declaracao declaracao, std::size_t reserva);
// Appends the element and everything below it to `out`, markers of `prontas` as their
// entries; `despejar`, when given, is handed `out` whenever it grows past a block, to write
// it away and empty it.
void serializar_no(std::string& out, pugi::xml_node raiz, Validade* validade, const Prontas* prontas,
                   const std::function<void(std::string&)>& despejar = {});

// Marker names: a byte no XML name may hold, then the entry's number.
constexpr char MARCA = '\x01';

}  // namespace

// ---- names ----

fs::path caminho(const fs::path& system_dir) { return system_dir / NOME; }

fs::path caminho_do_backup(const fs::path& gamelist) {
    fs::path p = gamelist;
    p += SUFIXO_BACKUP;
    return p;
}

// ---- reading ----

namespace {

enum class Codificacao { utf8, latin1, recusada };

// The encoding a document is read in, from its byte-order mark and its XML declaration.
// UTF-8 (also when nothing is declared) and ISO-8859-1 are read; US-ASCII is a subset of
// UTF-8. Anything else, a version other than "1.x", or a mark and a declaration that
// disagree, is refused, so the document counts as unparsable.
Codificacao codificacao_de(std::string_view bytes) {
    bool bom = false;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bom = true;
        bytes.remove_prefix(3);
    }
    if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE") ||
        (!bytes.empty() && bytes.front() == '\0')) {
        return Codificacao::recusada;
    }
    if (!bytes.starts_with("<?xml") || bytes.size() < 6 ||
        std::string_view(" \t\r\n").find(bytes[5]) == std::string_view::npos) {
        return Codificacao::utf8;
    }
    const auto fim = bytes.find("?>");
    if (fim == std::string_view::npos) return Codificacao::recusada;
    std::string_view d = bytes.substr(5, fim - 5);
    std::string versao, codificacao;
    bool tem_versao = false, tem_codificacao = false;
    // Pseudo-attributes: name, optional spaces, "=", optional spaces, quoted value.
    while (true) {
        const auto i = d.find_first_not_of(" \t\r\n");
        if (i == std::string_view::npos) break;
        d.remove_prefix(i);
        const auto igual = d.find('=');
        if (igual == std::string_view::npos) return Codificacao::recusada;
        const std::string nome = texto::aparar_ascii(d.substr(0, igual));
        d.remove_prefix(igual + 1);
        const auto q = d.find_first_not_of(" \t\r\n");
        if (q == std::string_view::npos || (d[q] != '"' && d[q] != '\'')) return Codificacao::recusada;
        const auto fecha = d.find(d[q], q + 1);
        if (fecha == std::string_view::npos) return Codificacao::recusada;
        const std::string valor(d.substr(q + 1, fecha - q - 1));
        d.remove_prefix(fecha + 1);
        if (nome == "version") {
            versao = valor;
            tem_versao = true;
        } else if (nome == "encoding") {
            codificacao = valor;
            tem_codificacao = true;
        }
    }
    // VersionNum ::= '1.' [0-9]+
    if (!tem_versao || versao.size() < 3 || !versao.starts_with("1.") ||
        versao.find_first_not_of("0123456789", 2) != std::string::npos) {
        return Codificacao::recusada;
    }
    if (!tem_codificacao || texto::iguais_ascii(codificacao, "UTF-8") ||
        texto::iguais_ascii(codificacao, "US-ASCII")) {
        return Codificacao::utf8;
    }
    if (!bom && texto::iguais_ascii(codificacao, "ISO-8859-1")) return Codificacao::latin1;
    return Codificacao::recusada;
}

// ISO-8859-1 bytes as UTF-8: each byte is the code point of the same value.
std::string latin1_para_utf8(std::string_view bytes) {
    std::string r;
    r.reserve(bytes.size() + bytes.size() / 4);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            r.push_back(c);
        } else {
            r.push_back(static_cast<char>(0xC0 | (b >> 6)));
            r.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return r;
}

// Expat's verdict, reading the bytes in `codificacao` (nullptr: as the document declares).
bool expat_aceita(std::string_view bytes, const char* codificacao) {
    Checagem c;
    c.parser = XML_ParserCreate(codificacao);
    if (!c.parser) return false;
    XML_SetUserData(c.parser, &c);
    XML_SetEntityDeclHandler(c.parser, entidade_declarada);
    XML_SetSkippedEntityHandler(c.parser, entidade_pulada);
    bool ok = true;
    constexpr std::size_t BLOCO = 1u << 30;
    std::size_t pos = 0;
    do {
        const std::size_t n = std::min(BLOCO, bytes.size() - pos);
        const bool fim = pos + n == bytes.size();
        if (XML_Parse(c.parser, bytes.data() + pos, static_cast<int>(n), fim ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            ok = false;
            break;
        }
        pos += n;
    } while (pos < bytes.size());
    XML_ParserFree(c.parser);
    return ok && !c.recusado;
}

// ---- the quick check ----
//
// Well-formedness proven in one scan without a parser, for the documents gamelists are: an
// optional XML declaration, elements and attributes with ASCII names, text, the predefined
// entities, character references, comments and CDATA. It only ever says "proven": anything
// outside that subset (a document type, processing instructions, names with other
// characters) or anything wrong goes to expat, whose verdict stands. So a document is
// refused exactly when expat refuses it, and the common one is checked at memory speed.
class Prova {
public:
    explicit Prova(std::string_view bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.data())), fim_(p_ + bytes.size()) {}

    bool documento() {
        if (resta(3) && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
        if (comeca("<?xml") && !declaracao()) return false;
        if (!miscelanea()) return false;
        if (p_ == fim_ || *p_ != '<' || !elemento_raiz()) return false;
        return miscelanea() && p_ == fim_;
    }

private:
    const unsigned char* p_;
    const unsigned char* fim_;
    std::vector<std::string_view> abertos_;
    std::vector<std::string_view> atributos_;

    bool resta(std::size_t n) const { return static_cast<std::size_t>(fim_ - p_) >= n; }
    bool comeca(std::string_view s) const {
        return resta(s.size()) && std::memcmp(p_, s.data(), s.size()) == 0;
    }
    static bool espaco(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    void pular_espaco() {
        while (p_ < fim_ && espaco(*p_)) ++p_;
    }
    static bool inicio_de_nome(unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
    static bool resto_de_nome(unsigned char c) {
        return inicio_de_nome(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    }
    // An ASCII name without colons (the rest is left to expat).
    bool nome(std::string_view& n) {
        const unsigned char* a = p_;
        if (p_ == fim_ || !inicio_de_nome(*p_)) return false;
        ++p_;
        while (p_ < fim_ && resto_de_nome(*p_)) ++p_;
        if (p_ < fim_ && (*p_ >= 0x80 || *p_ == ':')) return false;
        n = std::string_view(reinterpret_cast<const char*>(a), static_cast<std::size_t>(p_ - a));
        return true;
    }
    // One character that is not ASCII, valid in XML.
    bool nao_ascii() {
        char32_t cp;
        const std::string_view resto(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(fim_ - p_));
        const std::size_t n = decodificar(resto, 0, cp);
        if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) return false;
        p_ += n;
        return true;
    }
    // A valid character at p_ (any but the markup ones handled by the caller).
    bool caractere() {
        const unsigned char c = *p_;
        if (c >= 0x80) return nao_ascii();
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        ++p_;
        return true;
    }
    // After "&": a predefined entity or a reference to a valid character, and its ";".
    bool referencia() {
        if (p_ < fim_ && *p_ == '#') {
            ++p_;
            const bool hexa = p_ < fim_ && *p_ == 'x';
            if (hexa) ++p_;
            std::uint32_t v = 0;
            int digitos = 0;
            for (; p_ < fim_ && *p_ != ';'; ++p_, ++digitos) {
                const unsigned char c = *p_;
                int d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hexa && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hexa && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else return false;
                v = v * (hexa ? 16 : 10) + static_cast<std::uint32_t>(d);
                if (v > 0x10FFFF) return false;
            }
            if (digitos == 0 || p_ == fim_) return false;
            ++p_;
            const bool valido = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                                (v >= 0xE000 && v <= 0xFFFD) || v >= 0x10000;
            return valido;
        }
        for (const std::string_view e : {"amp;", "lt;", "gt;", "quot;", "apos;"}) {
            if (comeca(e)) {
                p_ += e.size();
                return true;
            }
        }
        return false;
    }
    // From just after the opening of a comment or CDATA section to just after `fecho`,
    // every character valid.
    bool ate(std::string_view fecho) {
        while (p_ < fim_) {
            if (*p_ == static_cast<unsigned char>(fecho[0])) {
                if (comeca(fecho)) {
                    p_ += fecho.size();
                    return true;
                }
                // "--" not followed by ">" ends nothing and is not allowed in a comment.
                if (fecho == "-->" && comeca("--")) return false;
            }
            if (!caractere()) return false;
        }
        return false;
    }
    // <?xml version="1.0" [encoding="UTF-8"] [standalone="yes"|"no"] ?>
    bool declaracao() {
        p_ += 5;
        auto pseudo = [&](std::string_view n, auto&& valor_ok) {
            const unsigned char* volta = p_;
            if (p_ == fim_ || !espaco(*p_)) return false;
            pular_espaco();
            if (!comeca(n)) {
                p_ = volta;
                return false;
            }
            p_ += n.size();
            pular_espaco();
            if (p_ == fim_ || *p_ != '=') return false;
            ++p_;
            pular_espaco();
            if (p_ == fim_ || (*p_ != '"' && *p_ != '\'')) return false;
            const unsigned char aspa = *p_++;
            const unsigned char* a = p_;
            while (p_ < fim_ && *p_ != aspa) ++p_;
            if (p_ == fim_) return false;
            const std::string_view v(reinterpret_cast<const char*>(a), static_cast<std::size_t>(p_ - a));
            ++p_;
            return valor_ok(v);
        };
        if (!pseudo("version", [](std::string_view v) { return v == "1.0"; })) return false;
        // What follows either is a pseudo-attribute of that name or must not look like one.
        const unsigned char* antes = p_;
        if (!pseudo("encoding", [](std::string_view v) { return texto::iguais_ascii(v, "UTF-8"); })) {
            if (p_ != antes) return false;
        }
        antes = p_;
        if (!pseudo("standalone", [](std::string_view v) { return v == "yes" || v == "no"; })) {
            if (p_ != antes) return false;
        }
        pular_espaco();
        if (!comeca("?>")) return false;
        p_ += 2;
        return true;
    }
    // White space and comments, outside the root element.
    bool miscelanea() {
        for (;;) {
            pular_espaco();
            if (!comeca("<!--")) return true;
            p_ += 4;
            if (!ate("-->")) return false;
        }
    }
    // "<" at p_: an element and everything in it, without recursion.
    bool elemento_raiz() {
        abertos_.clear();
        do {
            if (!marcacao()) return false;
        } while (!abertos_.empty() && texto());
        return abertos_.empty();
    }
    // Character data up to the next "<" (left at p_); false at the end of the bytes or on
    // an error.
    bool texto() {
        while (p_ < fim_) {
            const unsigned char c = *p_;
            if (c == '<') return true;
            if (c == '&') {
                ++p_;
                if (!referencia()) return false;
            } else if (c == ']') {
                if (comeca("]]>")) return false;
                ++p_;
            } else if (c >= 0x20 && c < 0x80) {
                ++p_;
            } else if (!caractere()) {
                return false;
            }
        }
        return false;
    }
    // "<" at p_: a start or end tag, a comment or a CDATA section.
    bool marcacao() {
        ++p_;
        if (p_ == fim_) return false;
        if (*p_ == '/') {
            ++p_;
            std::string_view n;
            if (!nome(n) || abertos_.empty() || n != abertos_.back()) return false;
            pular_espaco();
            if (p_ == fim_ || *p_ != '>') return false;
            ++p_;
            abertos_.pop_back();
            return true;
        }
        if (*p_ == '!') {
            if (abertos_.empty()) return false;
            if (comeca("!--")) {
                p_ += 3;
                return ate("-->");
            }
            if (comeca("![CDATA[")) {
                p_ += 8;
                return ate("]]>");
            }
            return false;
        }
        std::string_view n;
        if (!nome(n)) return false;
        atributos_.clear();
        for (;;) {
            const bool separado = p_ < fim_ && espaco(*p_);
            pular_espaco();
            if (p_ == fim_) return false;
            if (*p_ == '>') {
                ++p_;
                abertos_.push_back(n);
                return true;
            }
            if (*p_ == '/') {
                ++p_;
                if (p_ == fim_ || *p_ != '>') return false;
                ++p_;
                return true;
            }
            std::string_view a;
            if (!separado || !nome(a)) return false;
            // Many attributes on one element are left to expat (the repeat check is quadratic).
            if (atributos_.size() >= 64) return false;
            for (const auto& b : atributos_) {
                if (a == b) return false;
            }
            atributos_.push_back(a);
            pular_espaco();
            if (p_ == fim_ || *p_ != '=') return false;
            ++p_;
            pular_espaco();
            if (p_ == fim_ || (*p_ != '"' && *p_ != '\'')) return false;
            const unsigned char aspa = *p_++;
            for (;;) {
                if (p_ == fim_) return false;
                const unsigned char c = *p_;
                if (c == aspa) break;
                if (c == '<') return false;
                if (c == '&') {
                    ++p_;
                    if (!referencia()) return false;
                } else if (!caractere()) {
                    return false;
                }
            }
            ++p_;
        }
    }
};

// The document as UTF-8 when it is well-formed (in its own encoding and, once converted,
// as UTF-8: the tree and everything written from it are UTF-8); none otherwise.
std::optional<std::string> como_utf8(std::string_view bytes) {
    switch (codificacao_de(bytes)) {
        case Codificacao::recusada:
            return std::nullopt;
        case Codificacao::utf8:
            if (!Prova(bytes).documento() && !expat_aceita(bytes, "UTF-8")) return std::nullopt;
            return std::string();  // unchanged
        case Codificacao::latin1: {
            if (!expat_aceita(bytes, nullptr)) return std::nullopt;
            std::string u = latin1_para_utf8(bytes);
            // Some names are letters in ISO-8859-1's table but not in UTF-8's.
            if (!Prova(u).documento() && !expat_aceita(u, "UTF-8")) return std::nullopt;
            return u;
        }
    }
    return std::nullopt;
}

}  // namespace

bool bem_formado(std::string_view bytes) { return como_utf8(bytes).has_value(); }

bool detail::prova_rapida(std::string_view bytes) { return Prova(bytes).documento(); }

bool detail::expat_aceita_utf8(std::string_view bytes) { return expat_aceita(bytes, "UTF-8"); }

namespace {

// Parses in place: the tree points into `bytes`, which the list keeps.
Lista analisar_proprio(std::unique_ptr<std::string> bytes) {
    Lista l;
    auto convertido = como_utf8(*bytes);
    if (!convertido) {
        l.estado = Estado::ilegivel;
        return l;
    }
    if (!convertido->empty()) *bytes = std::move(*convertido);
    auto doc = std::make_unique<pugi::xml_document>();
    const auto r = doc->load_buffer_inplace(bytes->data(), bytes->size(), OPCOES_DE_LEITURA,
                                            pugi::encoding_utf8);
    if (!r || !doc->document_element()) {
        l.estado = Estado::ilegivel;
        l.erro = r.description();
        return l;
    }
    normalizar(doc->document_element());
    l.estado = Estado::ok;
    l.doc = std::move(doc);
    l.bytes = std::move(bytes);
    return l;
}

}  // namespace

Lista analisar(std::string_view bytes) {
    return analisar_proprio(std::make_unique<std::string>(bytes));
}

Lista ler(const fs::path& gamelist) {
    Lista l;
    if (!existe(gamelist)) return l;
    auto bytes = std::make_unique<std::string>();
    try {
        *bytes = ler_bytes(gamelist);
    } catch (const std::exception& e) {
        l.estado = Estado::inacessivel;
        l.erro = e.what();
        return l;
    }
    return analisar_proprio(std::move(bytes));
}

void descartar(pugi::xml_node no) {
    if (!no || !no.parent()) return;
    pugi::xml_node n = no;
    for (;;) {
        if (pugi::xml_node filho = n.first_child()) {
            n = filho;
            continue;
        }
        pugi::xml_node pai = n.parent();
        const bool fim = n == no;
        pai.remove_child(n);
        if (fim) return;
        n = pai;
    }
}

pugi::xml_node ler_dentro(const fs::path& gamelist, pugi::xml_node pai) {
    if (!pai || !existe(gamelist)) return {};
    std::string bytes;
    try {
        bytes = ler_bytes(gamelist);
    } catch (const std::exception&) {
        return {};
    }
    auto convertido = como_utf8(bytes);
    if (!convertido) return {};
    if (!convertido->empty()) bytes = std::move(*convertido);
    const pugi::xml_node antes = pai.last_child();
    // The parser keeps its own copy of the bytes for the document.
    const auto r = pai.append_buffer(bytes.data(), bytes.size(), OPCOES_DE_LEITURA,
                                     pugi::encoding_utf8);
    const pugi::xml_node primeiro = antes ? antes.next_sibling() : pai.first_child();
    pugi::xml_node raiz;
    for (pugi::xml_node n = primeiro; n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) {
            raiz = n;
            break;
        }
    }
    if (!r || !raiz) {
        for (pugi::xml_node n = primeiro; n;) {
            const pugi::xml_node prox = n.next_sibling();
            descartar(n);
            n = prox;
        }
        return {};
    }
    normalizar(raiz);
    return raiz;
}

namespace {

// Where each entry lies in a document: the bytes of every direct child named `game` of the
// root, found by the same expat pass that checks the document.
struct Fatias : Checagem {
    struct Fatia {
        std::size_t inicio = 0, fim = 0;
        bool funda = false;  // nests deeper than allowed
    };
    std::size_t niveis = 0;
    std::size_t profundidade = 0;  // of the element open last; the root is 1
    bool na_entrada = false;
    Fatia atual;
    std::size_t fim_da_abertura = 0;
    std::vector<Fatia> fatias;
};

void XMLCALL abriu(void* dados, const XML_Char* nome, const XML_Char**) {
    auto* f = static_cast<Fatias*>(static_cast<Checagem*>(dados));
    ++f->profundidade;
    XML_Parser p = f->parser;
    if (f->profundidade == 2 && std::strcmp(nome, ENTRADA) == 0) {
        f->na_entrada = true;
        f->atual = {};
        f->atual.inicio = static_cast<std::size_t>(XML_GetCurrentByteIndex(p));
        f->fim_da_abertura = f->atual.inicio + static_cast<std::size_t>(XML_GetCurrentByteCount(p));
    } else if (f->na_entrada && f->profundidade - 2 > f->niveis) {
        f->atual.funda = true;
    }
}

void XMLCALL fechou(void* dados, const XML_Char*) {
    auto* f = static_cast<Fatias*>(static_cast<Checagem*>(dados));
    if (f->profundidade == 2 && f->na_entrada) {
        XML_Parser p = f->parser;
        const int n = XML_GetCurrentByteCount(p);
        // An empty-element tag ("<game/>") is all in its opening event.
        f->atual.fim = n > 0 ? static_cast<std::size_t>(XML_GetCurrentByteIndex(p)) + static_cast<std::size_t>(n)
                             : f->fim_da_abertura;
        f->fatias.push_back(f->atual);
        f->na_entrada = false;
    }
    --f->profundidade;
}

// A file that could not be read while it was walked.
struct FalhaDeLeitura {};

struct LiberarParser {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<XML_ParserStruct, LiberarParser>;

// A parser that reads UTF-8 and finds the entries (`f` is its data).
Parser fatiador(Fatias& f, std::size_t niveis) {
    Parser p(XML_ParserCreate("UTF-8"));
    if (!p) return p;
    f.parser = p.get();
    f.niveis = niveis;
    XML_SetUserData(p.get(), static_cast<Checagem*>(&f));
    XML_SetEntityDeclHandler(p.get(), entidade_declarada);
    XML_SetSkippedEntityHandler(p.get(), entidade_pulada);
    XML_SetElementHandler(p.get(), abriu, fechou);
    return p;
}

// Feeds a parser, in blocks, with the bytes of a file or of memory; `depois` runs after each
// block. False when the parser refuses them. Raises FalhaDeLeitura when the file cannot be
// read.
constexpr std::size_t BLOCO_DE_LEITURA = std::size_t{1} << 16;

bool alimentar(XML_Parser p, int fd, const std::function<void()>& depois = {}) {
    std::string bloco(BLOCO_DE_LEITURA, '\0');
    std::uint64_t pos = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, bloco.data(), bloco.size(), static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FalhaDeLeitura{};
        }
        const bool fim = n == 0;
        if (XML_Parse(p, bloco.data(), static_cast<int>(n), fim ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) return false;
        pos += static_cast<std::uint64_t>(n);
        if (depois) depois();
        if (fim) return true;
    }
}

bool alimentar(XML_Parser p, std::string_view bytes, const std::function<void()>& depois = {}) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t n = std::min(BLOCO_DE_LEITURA, bytes.size() - pos);
        const bool fim = pos + n == bytes.size();
        if (XML_Parse(p, bytes.data() + pos, static_cast<int>(n), fim ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
            return false;
        pos += n;
        if (depois) depois();
        if (fim) return true;
    }
}

// Parses one entry's bytes alone and hands it over; false when pugixml refuses them (never
// seen: expat took the whole document, and pugixml is the more lenient).
bool entregar(pugi::xml_document& doc, std::string& bytes,
              const std::function<void(pugi::xml_node entrada)>& a_cada) {
    const auto r = doc.load_buffer_inplace(bytes.data(), bytes.size(), OPCOES_DE_LEITURA, pugi::encoding_utf8);
    if (!r || !doc.document_element()) return false;
    normalizar(doc.document_element());
    a_cada(doc.document_element());
    return true;
}

struct Descritor {
    int fd = -1;
    ~Descritor() {
        if (fd >= 0) ::close(fd);
    }
};

// A document in memory (ISO-8859-1 converted, or a declaration too long to judge from the
// first block): checked as `como_utf8` does, then entry by entry.
Estado percorrer_na_memoria(std::string bytes, std::size_t niveis,
                            const std::function<void(pugi::xml_node entrada)>& a_cada) {
    auto convertido = como_utf8(bytes);
    if (!convertido) return Estado::ilegivel;
    if (!convertido->empty()) bytes = std::move(*convertido);
    Fatias f;
    Parser p = fatiador(f, niveis);
    if (!p) return Estado::ilegivel;
    if (!alimentar(p.get(), bytes) || f.recusado) return Estado::ilegivel;
    pugi::xml_document doc;
    std::string entrada;
    for (const auto& fatia : f.fatias) {
        if (fatia.funda) {
            a_cada(pugi::xml_node());
            continue;
        }
        entrada.assign(bytes, fatia.inicio, fatia.fim - fatia.inicio);
        if (!entregar(doc, entrada, a_cada)) return Estado::ilegivel;
    }
    return Estado::ok;
}

}  // namespace

Estado percorrer(const fs::path& gamelist, std::size_t niveis,
                 const std::function<void(pugi::xml_node entrada)>& a_cada) {
    if (!existe(gamelist)) return Estado::ausente;
    Descritor d;
    std::string inicio(BLOCO_DE_LEITURA, '\0');
    try {
        d.fd = ::open(gamelist.c_str(), O_RDONLY | O_CLOEXEC);
        if (d.fd < 0) falhar("não foi possível abrir", gamelist, errno);
        ssize_t n;
        do {
            n = ::pread(d.fd, inicio.data(), inicio.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) falhar("não foi possível ler", gamelist, errno);
        inicio.resize(static_cast<std::size_t>(n));
    } catch (const std::exception&) {
        return Estado::inacessivel;
    }
    try {
        // The encoding is judged from the first block, where the declaration is. What is not
        // plain UTF-8 read as such is read whole, as `ler` reads it.
        std::string_view cabeca = inicio;
        if (cabeca.starts_with("\xEF\xBB\xBF")) cabeca.remove_prefix(3);
        const bool declaracao_inteira = !cabeca.starts_with("<?xml") || cabeca.find("?>") != std::string_view::npos ||
                                        inicio.size() < BLOCO_DE_LEITURA;
        if (!declaracao_inteira || codificacao_de(inicio) == Codificacao::latin1) {
            std::string bytes;
            try {
                bytes = ler_bytes(gamelist);
            } catch (const std::exception&) {
                return Estado::inacessivel;
            }
            return percorrer_na_memoria(std::move(bytes), niveis, a_cada);
        }
        if (codificacao_de(inicio) == Codificacao::recusada) return Estado::ilegivel;

        // First the whole file is checked, so that nothing is handed over from a file that
        // turns out not to be well-formed; then it is read again, and each entry, once its
        // end is seen, is read back alone from the file. Only a block and an entry are held.
        {
            Checagem c;
            Parser p(XML_ParserCreate("UTF-8"));
            if (!p) return Estado::ilegivel;
            c.parser = p.get();
            XML_SetUserData(p.get(), &c);
            XML_SetEntityDeclHandler(p.get(), entidade_declarada);
            XML_SetSkippedEntityHandler(p.get(), entidade_pulada);
            if (!alimentar(p.get(), d.fd) || c.recusado) return Estado::ilegivel;
        }
        Fatias f;
        Parser p = fatiador(f, niveis);
        if (!p) return Estado::ilegivel;
        pugi::xml_document doc;
        std::string entrada;
        bool ok = true;
        const bool lido = alimentar(p.get(), d.fd, [&] {
            for (const auto& fatia : f.fatias) {
                if (!ok) break;
                if (fatia.funda) {
                    a_cada(pugi::xml_node());
                    continue;
                }
                entrada.resize(fatia.fim - fatia.inicio);
                std::size_t lidos = 0;
                while (lidos < entrada.size()) {
                    const ssize_t n = ::pread(d.fd, entrada.data() + lidos, entrada.size() - lidos,
                                              static_cast<off_t>(fatia.inicio + lidos));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw FalhaDeLeitura{};
                    if (n == 0) break;
                    lidos += static_cast<std::size_t>(n);
                }
                // The file changed since it was checked.
                if (lidos < entrada.size() || !entregar(doc, entrada, a_cada)) ok = false;
            }
            f.fatias.clear();
        });
        if (!lido || f.recusado || !ok) return Estado::ilegivel;
        return Estado::ok;
    } catch (const FalhaDeLeitura&) {
        return Estado::inacessivel;
    }
}

Lista nova() {
    Lista l;
    l.doc = std::make_unique<pugi::xml_document>();
    l.doc->append_child(RAIZ);
    l.estado = Estado::ok;
    return l;
}

// ---- entries ----

std::string forma_relativa(std::string_view caminho) {
    std::string r(caminho);
    for (auto& c : r) {
        if (c == '\\') c = '/';
    }
    std::size_t i = 0;
    while (r.compare(i, 2, "./") == 0) i += 2;
    return r.substr(i);
}

fs::path resolver(const fs::path& system_dir, std::string_view caminho) {
    return system_dir / fs::path(forma_relativa(caminho));
}

std::string texto_do_caminho(const fs::path& system_dir, const fs::path& arquivo) {
    return "./" + arquivo.lexically_normal().lexically_relative(system_dir.lexically_normal()).generic_string();
}

std::string texto(pugi::xml_node elemento) {
    std::string r;
    for (pugi::xml_node c = elemento.first_child(); c && c.type() != pugi::node_element;
         c = c.next_sibling()) {
        if (e_texto(c)) r += c.value();
    }
    return r;
}

std::string texto_do_filho(pugi::xml_node entrada, const char* tag) {
    return texto(entrada.child(tag));
}

std::string caminho_da_entrada(pugi::xml_node entrada) { return texto_do_filho(entrada, "path"); }

bool oculta(pugi::xml_node entrada) {
    pugi::xml_node h = entrada.child("hidden");
    if (!h) return false;
    return texto::iguais_ascii(aparar(texto(h)), "true");
}

bool nao_e_jogo(pugi::xml_node entrada) {
    return texto::comeca_com_ascii(texto_do_filho(entrada, "name"), PREFIXO_NAO_JOGO);
}

void remover_elemento(pugi::xml_node elemento) {
    pugi::xml_node pai = elemento.parent();
    if (!pai) return;
    pugi::xml_node antes = elemento.previous_sibling();
    if (antes && e_texto(antes) && so_espaco(antes.value())) pai.remove_child(antes);
    pai.remove_child(elemento);
}

void remover_tags_do_usuario(pugi::xml_node entrada) {
    pugi::xml_node c = entrada.first_child();
    while (c) {
        pugi::xml_node prox = c.next_sibling();
        if (c.type() == pugi::node_element && TAGS_DO_USUARIO.count(c.name())) remover_elemento(c);
        c = prox;
    }
}

std::string aparar(std::string_view s) { return texto::aparar(s); }

std::string squash(std::string_view nome) {
    std::string r;
    std::size_t i = 0;
    while (i < nome.size()) {
        char32_t cp;
        const std::size_t n = decodificar(nome, i, cp);
        if (n == 0) {
            ++i;
            continue;
        }
        i += n;
        const auto baixo = utf8proc_tolower(static_cast<utf8proc_int32_t>(cp));
        switch (utf8proc_category(baixo)) {
            case UTF8PROC_CATEGORY_LU:
            case UTF8PROC_CATEGORY_LL:
            case UTF8PROC_CATEGORY_LT:
            case UTF8PROC_CATEGORY_LM:
            case UTF8PROC_CATEGORY_LO:
            case UTF8PROC_CATEGORY_ND:
            case UTF8PROC_CATEGORY_NL:
            case UTF8PROC_CATEGORY_NO:
                codificar(r, static_cast<char32_t>(baixo));
                break;
            default:
                break;
        }
    }
    return r;
}

bool mais_fundo_que(pugi::xml_node elemento, std::size_t niveis) {
    std::vector<std::pair<pugi::xml_node, std::size_t>> pilha{{elemento, 0}};
    while (!pilha.empty()) {
        auto [e, nivel] = pilha.back();
        pilha.pop_back();
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            if (nivel + 1 > niveis) return true;
            pilha.push_back({c, nivel + 1});
        }
    }
    return false;
}

// ---- writing ----

void reindentar(pugi::xml_node raiz, std::size_t nivel_da_raiz) {
    if (!raiz || !tem_elementos(raiz)) return;
    std::vector<std::pair<pugi::xml_node, std::size_t>> pilha{{raiz, nivel_da_raiz}};
    while (!pilha.empty()) {
        auto [e, nivel] = pilha.back();
        pilha.pop_back();
        const std::string recuo_filho = "\n" + std::string(nivel + 1, '\t');
        // The element's own text, ahead of its first child element.
        pugi::xml_node primeiro = e.first_child();
        while (primeiro && primeiro.type() != pugi::node_element) primeiro = primeiro.next_sibling();
        trocar_espaco(e, primeiro, e.first_child(), recuo_filho);
        pugi::xml_node ultimo;
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            if (nivel + 1 < PROFUNDIDADE_DO_RECUO && tem_elementos(c)) pilha.push_back({c, nivel + 1});
            pugi::xml_node prox_el = c.next_sibling();
            while (prox_el && prox_el.type() != pugi::node_element) prox_el = prox_el.next_sibling();
            trocar_espaco(e, prox_el, c.next_sibling(), recuo_filho);
            ultimo = c;
        }
        if (ultimo) {
            pugi::xml_node cauda = ultimo.next_sibling();
            if (cauda && e_texto(cauda) && cauda.value() == recuo_filho) {
                cauda.set_value(("\n" + std::string(nivel, '\t')).c_str());
            }
        }
    }
}

std::string serializar(pugi::xml_node raiz, Declaracao declaracao) {
    return serializar_com_reserva(raiz, declaracao, 0);
}

struct Prontas::Dados {
    fs::path pasta;
    int fd = -1;                // the spool; -1: not made yet, or memory only
    bool so_memoria = false;
    std::uint64_t no_arquivo = 0;  // bytes written to the spool
    std::string pendente;          // bytes on their way to the spool
    std::string memoria;           // bytes that could not go there
    struct Lugar {
        std::uint64_t inicio = 0;
        std::uint32_t tamanho = 0;
        bool em_memoria = false;
        bool valida = true;
        bool removida = false;
    };
    std::vector<Lugar> lugares;
    std::vector<std::pair<std::size_t, std::size_t>> corridas;  // [first, end) of each marker
    std::vector<std::string> nomes_aceitos;
    std::string entrada;  // the entry being laid out

    ~Dados() {
        if (fd >= 0) ::close(fd);
    }

    // The spool: a file without a name in the folder (a hidden temporary name, removed at
    // once, where the file system cannot make one without a name).
    bool abrir() {
        if (fd >= 0) return true;
        if (so_memoria || pasta.empty()) return false;
        fd = ::open(pasta.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::string modelo = (pasta / ("." + std::string(NOME) + ".XXXXXX.xml")).string();
            fd = ::mkostemps(modelo.data(), 4, O_CLOEXEC);
            if (fd >= 0) ::unlink(modelo.c_str());
        }
        if (fd < 0) so_memoria = true;
        return fd >= 0;
    }

    // Sends the pending bytes to the spool; on a failure they stay in memory from then on.
    void despejar() {
        if (pendente.empty()) return;
        try {
            escrever_tudo(fd, pendente, pasta);
            no_arquivo += pendente.size();
        } catch (const std::exception&) {
            // What did not reach the spool moves to memory, with every entry after it.
            so_memoria = true;
            for (auto it = lugares.rbegin(); it != lugares.rend() && !it->em_memoria; ++it) {
                if (it->inicio < no_arquivo) break;
                it->inicio = memoria.size() + (it->inicio - no_arquivo);
                it->em_memoria = true;
            }
            memoria += pendente;
        }
        pendente.clear();
    }

    void guardar(std::string_view bytes, bool valida) {
        if (bytes.size() > UINT32_MAX) falhar("entrada grande demais", pasta, EFBIG);
        Lugar l;
        l.tamanho = static_cast<std::uint32_t>(bytes.size());
        l.valida = valida;
        if (!so_memoria && abrir()) {
            l.inicio = no_arquivo + pendente.size();
            lugares.push_back(l);
            pendente += bytes;
            if (pendente.size() >= (std::size_t{1} << 16)) despejar();
            return;
        }
        l.inicio = memoria.size();
        l.em_memoria = true;
        lugares.push_back(l);
        memoria += bytes;
    }

    void copiar(std::string& out, std::size_t i) {
        const Lugar& l = lugares[i];
        if (l.em_memoria) {
            out.append(memoria, static_cast<std::size_t>(l.inicio), static_cast<std::size_t>(l.tamanho));
            return;
        }
        if (l.inicio >= no_arquivo) {
            out.append(pendente, static_cast<std::size_t>(l.inicio - no_arquivo), static_cast<std::size_t>(l.tamanho));
            return;
        }
        const std::size_t antes = out.size();
        out.resize(antes + static_cast<std::size_t>(l.tamanho));
        std::size_t lidos = 0;
        while (lidos < l.tamanho) {
            const ssize_t n = ::pread(fd, out.data() + antes + lidos, static_cast<std::size_t>(l.tamanho) - lidos,
                                      static_cast<off_t>(l.inicio + lidos));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                out.resize(antes);
                falhar("não foi possível ler as entradas guardadas", pasta, n < 0 ? errno : EIO);
            }
            lidos += static_cast<std::size_t>(n);
        }
    }
};

Prontas::Prontas(fs::path pasta) : d_(std::make_unique<Dados>()) { d_->pasta = std::move(pasta); }
Prontas::~Prontas() = default;
Prontas::Prontas(Prontas&&) noexcept = default;
Prontas& Prontas::operator=(Prontas&&) noexcept = default;

pugi::xml_node Prontas::guardar(pugi::xml_node raiz, pugi::xml_node entrada) {
    reindentar(entrada, 1);
    Validade v;
    v.nomes_aceitos = std::move(d_->nomes_aceitos);
    d_->entrada.clear();
    serializar_no(d_->entrada, entrada, &v, nullptr);
    d_->nomes_aceitos = std::move(v.nomes_aceitos);
    d_->guardar(d_->entrada, v.ok);
    const std::size_t i = d_->lugares.size() - 1;
    pugi::xml_node ultimo = raiz.last_child();
    const long c = indice_da_corrida(ultimo);
    if (c >= 0 && static_cast<std::size_t>(c) + 1 == d_->corridas.size() && d_->corridas.back().second == i) {
        ++d_->corridas.back().second;
        return ultimo;
    }
    d_->corridas.emplace_back(i, i + 1);
    char nome[24];
    nome[0] = MARCA;
    const auto r = std::to_chars(nome + 1, nome + sizeof nome - 1, d_->corridas.size() - 1);
    *r.ptr = '\0';
    pugi::xml_node marcador = raiz.append_child(pugi::node_element);
    marcador.set_name(nome);
    return marcador;
}

bool Prontas::e_marcador(pugi::xml_node no) {
    return no.type() == pugi::node_element && no.name()[0] == MARCA;
}

long Prontas::indice_da_corrida(pugi::xml_node no) const {
    if (!e_marcador(no)) return -1;
    const std::string_view nome = no.name() + 1;
    long i = -1;
    const auto r = std::from_chars(nome.data(), nome.data() + nome.size(), i);
    if (r.ec != std::errc() || r.ptr != nome.data() + nome.size()) return -1;
    if (i < 0 || static_cast<std::size_t>(i) >= d_->corridas.size()) return -1;
    return i;
}

std::pair<std::size_t, std::size_t> Prontas::entradas(pugi::xml_node marcador) const {
    const long c = indice_da_corrida(marcador);
    if (c < 0) return {0, 0};
    return d_->corridas[static_cast<std::size_t>(c)];
}

void Prontas::remover(std::size_t entrada) {
    if (entrada < d_->lugares.size()) d_->lugares[entrada].removida = true;
}

bool Prontas::vazio(pugi::xml_node marcador) const {
    const auto [primeira, fim] = entradas(marcador);
    for (std::size_t i = primeira; i < fim; ++i) {
        if (!d_->lugares[i].removida) return false;
    }
    return true;
}

void Prontas::copiar(std::string& out, pugi::xml_node marcador,
                     const std::function<void(std::string&)>& despejar) const {
    const auto [primeira, fim] = entradas(marcador);
    bool primeira_escrita = true;
    for (std::size_t i = primeira; i < fim; ++i) {
        if (d_->lugares[i].removida) continue;
        // Between two children of the root, re-indenting leaves a line break and a tab.
        if (!primeira_escrita) out += "\n\t";
        primeira_escrita = false;
        d_->copiar(out, i);
        if (despejar && out.size() >= (std::size_t{1} << 16)) despejar(out);
    }
}

std::size_t Prontas::tamanho() const { return d_->lugares.size(); }

bool Prontas::validas(pugi::xml_node marcador) const {
    const auto [primeira, fim] = entradas(marcador);
    for (std::size_t i = primeira; i < fim; ++i) {
        if (!d_->lugares[i].removida && !d_->lugares[i].valida) return false;
    }
    return true;
}

namespace {

bool inicio_de_nome_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool resto_de_nome_ascii(unsigned char c) {
    return inicio_de_nome_ascii(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An XML name as the reader will judge it. ASCII names are checked here; a name with other
// characters, once each, by the same parser that checks a file read, so a name is never
// written that the next read would refuse.
bool nome_valido(std::string_view nome, Validade& v) {
    if (nome.empty()) return false;
    bool ascii = true;
    for (std::size_t i = 0; i < nome.size(); ++i) {
        const auto c = static_cast<unsigned char>(nome[i]);
        if (c >= 0x80) {
            ascii = false;
        } else if (i == 0 ? !inicio_de_nome_ascii(c) : !resto_de_nome_ascii(c)) {
            return false;
        }
    }
    if (ascii) return true;
    for (const auto& n : v.nomes_aceitos) {
        if (n == nome) return true;
    }
    std::string doc = "<";
    doc += nome;
    doc += "/>";
    if (!expat_aceita(doc, "UTF-8")) return false;
    v.nomes_aceitos.emplace_back(nome);
    return true;
}

// The element's own name and its attributes' names are valid, and no attribute name repeats.
bool marcacao_valida(pugi::xml_node e, Validade& v) {
    if (!nome_valido(e.name(), v)) return false;
    for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
        if (!nome_valido(a.name(), v)) return false;
        for (pugi::xml_attribute b = e.first_attribute(); b != a; b = b.next_attribute()) {
            if (std::string_view(a.name()) == b.name()) return false;
        }
    }
    return true;
}

const char* declaracao_de(Declaracao declaracao) {
    return declaracao == Declaracao::aspas_duplas ? "<?xml version=\"1.0\"?>\n"
                                                  : "<?xml version='1.0' encoding='utf-8'?>\n";
}

std::string serializar_com_reserva(pugi::xml_node raiz, Declaracao declaracao, std::size_t reserva) {
    std::string out;
    out.reserve(reserva);
    out += declaracao_de(declaracao);
    if (raiz) serializar_no(out, raiz, nullptr, nullptr);
    return out;
}

void serializar_no(std::string& out, pugi::xml_node raiz, Validade* validade, const Prontas* prontas,
                   const std::function<void(std::string&)>& despejar) {
    constexpr std::size_t BLOCO = std::size_t{1} << 16;
    pugi::xml_node n = raiz;
    for (;;) {
        if (despejar && out.size() >= BLOCO) despejar(out);
        if (n.type() == pugi::node_element && prontas && Prontas::e_marcador(n)) {
            if (validade && validade->ok && !prontas->validas(n)) validade->ok = false;
            prontas->copiar(out, n, despejar);
        } else if (n.type() == pugi::node_element) {
            // Texts are escaped into what XML can carry; names are checked as they go out.
            if (validade && validade->ok && !marcacao_valida(n, *validade)) validade->ok = false;
            out += '<';
            out += n.name();
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                out += ' ';
                out += a.name();
                out += "=\"";
                escapar(out, a.value(), true);
                out += '"';
            }
            if (tem_conteudo(n)) {
                out += '>';
                n = n.first_child();
                continue;
            }
            out += " />";
        } else if (e_texto(n)) {
            escapar(out, n.value(), false);
        }
        while (n != raiz && !n.next_sibling()) {
            n = n.parent();
            out += "</";
            out += n.name();
            out += '>';
        }
        if (n == raiz) break;
        n = n.next_sibling();
    }
}

}  // namespace

bool fazer_backup(const fs::path& gamelist) {
    try {
        if (!existe(gamelist) || ocupado(caminho_do_backup(gamelist))) return true;
        copiar_para_backup(gamelist, ler_bytes(gamelist));
        return true;
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("backup de ") + gamelist.string() + " falhou: " + e.what());
        return false;
    } catch (...) {
        paths::log(TAG, "backup de " + gamelist.string() + " falhou");
        return false;
    }
}

int apagar_temporarios_velhos(const fs::path& system_dir, std::chrono::seconds idade) {
    const std::string prefixo = std::string(".") + NOME + ".";
    int apagados = 0;
    std::error_code ec;
    for (fs::directory_iterator it(system_dir, ec), fim; !ec && it != fim; it.increment(ec)) {
        try {
            const std::string nome = it->path().filename().string();
            if (nome.size() <= prefixo.size() + 4 || !nome.starts_with(prefixo) || !nome.ends_with(".xml")) continue;
            std::error_code ec2;
            if (!fs::is_regular_file(it->symlink_status(ec2))) continue;
            const auto quando = fs::last_write_time(it->path(), ec2);
            if (ec2 || fs::file_time_type::clock::now() - quando < idade) continue;
            if (fs::remove(it->path(), ec2)) ++apagados;
        } catch (const std::exception& e) {
            paths::log(TAG, system_dir.string() + ": temporário antigo não foi apagado: " + e.what());
        }
    }
    return apagados;
}

void copia_unica(const fs::path& arquivo, const fs::path& copia) {
    if (ocupado(copia)) return;
    criar_copia_unica(arquivo, copia, ler_bytes(arquivo));
}

namespace {

// Replaces `destino` with what `escrever` writes into a temporary file beside it, unless
// `escrever` gives false (the temporary file then goes and nothing changes). `antes`, when
// given, runs once the temporary file is on the disk and right before it takes the name;
// false from it also leaves everything as it was.
bool substituir_com(const fs::path& destino, const std::function<bool(Temporario&)>& escrever,
                    const std::function<bool()>& antes = {}) {
    fs::path alvo = destino;
    std::error_code ec;
    if (fs::is_symlink(alvo, ec)) {
        // Write where the link points, so the link itself stays; only when that stays in
        // the folder the file is in (once links are resolved).
        const fs::path real = fs::weakly_canonical(alvo, ec);
        if (ec) falhar("link inacessível", alvo, ec.value());
        const fs::path pasta = alvo.has_parent_path() ? alvo.parent_path() : fs::path(".");
        paths::conferir_dentro_real(pasta, real);
        alvo = real;
    }
    Temporario tmp(alvo, modo_de(alvo, 0644));
    if (!escrever(tmp)) return false;
    tmp.fechar();
    if (antes && !antes()) return false;
    if (::rename(tmp.caminho.c_str(), alvo.c_str()) != 0) falhar("não foi possível substituir", alvo, errno);
    tmp.manter = true;
    sincronizar_pasta(alvo);
    return true;
}

// The backup a write makes, flushed to the disk on a thread of its own while the new file
// is laid out and written (each takes about as long: the disk and the processor work at
// the same time). `concluir` gives it its name; the new file takes its own only after that.
class BackupParalelo {
public:
    BackupParalelo(const fs::path& gamelist, std::string_view bytes)
        : copia_{gamelist, caminho_do_backup(gamelist), std::nullopt}, bytes_(bytes) {
        try {
            trabalho_ = std::jthread([this] { preparar(); });
        } catch (const std::system_error&) {
            preparar();  // no thread to be had: here, then
        }
    }
    // Waits for the copy and names it; the error's text when it failed (once).
    std::optional<std::string> concluir() {
        if (concluido_) return std::nullopt;
        concluido_ = true;
        if (trabalho_.joinable()) trabalho_.join();
        if (erro_) return erro_;
        try {
            copia_.nomear();
        } catch (const std::exception& e) {
            return std::string(e.what());
        } catch (...) {
            return std::string("erro desconhecido");
        }
        return std::nullopt;
    }

private:
    CopiaUnica copia_;
    std::string_view bytes_;
    std::optional<std::string> erro_;
    bool concluido_ = false;
    std::jthread trabalho_;  // last: joined before the rest goes

    void preparar() {
        try {
            copia_.preparar(bytes_);
        } catch (const std::exception& e) {
            erro_ = e.what();
        } catch (...) {
            erro_ = "erro desconhecido";
        }
    }
};

}  // namespace

void substituir(const fs::path& destino, std::string_view bytes) {
    substituir_com(destino, [&](Temporario& tmp) {
        tmp.escrever(bytes);
        return true;
    });
}

bool gravar(const fs::path& gamelist, pugi::xml_node raiz, Escritor escritor) {
    return gravar(gamelist, raiz, escritor, nullptr);
}

bool gravar(const fs::path& gamelist, pugi::xml_node raiz, Escritor escritor, const Prontas* prontas) {
    try {
        if (!raiz || raiz.type() != pugi::node_element) {
            paths::log(TAG, gamelist.string() + ": nada para gravar");
            return false;
        }
        std::string atual;
        std::optional<BackupParalelo> backup;
        if (existe(gamelist)) {
            atual = ler_bytes(gamelist);
            if (!bem_formado(atual)) {
                paths::log(TAG, gamelist.string() + " não é XML válido; não foi reescrito");
                return false;
            }
            if (escritor != Escritor::reparar) backup.emplace(gamelist, atual);
        } else if (gamelist.has_parent_path()) {
            fs::create_directories(gamelist.parent_path());
        }
        // The backup has its name before the new file takes its own; a failed one stops the
        // common writer.
        auto concluir_backup = [&] {
            if (!backup) return true;
            const auto erro = backup->concluir();
            if (!erro) return true;
            paths::log(TAG, std::string("backup de ") + gamelist.string() + " falhou: " + *erro);
            return escritor != Escritor::sync;
        };
        const Declaracao d = escritor == Escritor::sync ? Declaracao::aspas_duplas : Declaracao::utf8;
        // Never leave a file that the next read would have to refuse: every name is checked
        // as it is written (a bad one drops the temporary file), and the serialiser escapes
        // every text. Written block by block as it is serialised: the file is never held whole.
        bool nomes_ok = true;
        bool trocado = false;
        try {
            trocado = substituir_com(
                gamelist,
                [&](Temporario& tmp) {
                    std::string bloco;
                    bloco.reserve(std::size_t{1} << 17);
                    bloco += declaracao_de(d);
                    Validade v;
                    serializar_no(bloco, raiz, &v, prontas, [&](std::string& b) {
                        if (v.ok) tmp.escrever(b);
                        b.clear();
                    });
                    nomes_ok = v.ok;
                    if (!nomes_ok) return false;
                    tmp.escrever(bloco);
                    return true;
                },
                concluir_backup);
        } catch (...) {
            // As when the backup came first: it stays, whatever became of the write.
            concluir_backup();
            throw;
        }
        if (!nomes_ok) {
            if (!concluir_backup()) return false;
            paths::log(TAG, gamelist.string() + ": o resultado não seria XML válido; não foi gravado");
            return false;
        }
        return trocado;
    } catch (const std::exception& e) {
        paths::log(TAG, "falha ao gravar " + gamelist.string() + ": " + e.what());
        return false;
    } catch (...) {
        paths::log(TAG, "falha ao gravar " + gamelist.string());
        return false;
    }
}

}  // namespace tavix::gamelist
