/*
 * Edits the front end's settings file, repairs emulator folders, and fetches the BIOS and
 * dependency archives that arcade games need. A setting change reads es_settings.cfg whole, alters
 * the text in memory and swaps the new file in by rename, so a failed write leaves the old one in
 * place. The repair pass runs its steps one after another, each guarded on its own, and gathers
 * their results in one report. Downloads land in a temp folder, are compared with an MD5 when one
 * is known, and are then renamed into the system's folder. Placeholder ROMs count as absent
 * throughout, so a real file can take their place.
 */
#include "tavix_core/emufix.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::emufix {

// The order matters: yuzu_config_files() lists the forks in this order and read_yuzu_backend()
// answers from the first one that has a usable line.
const std::vector<std::string> YUZU_FORKS = {"yuzu", "yuzu-early-access", "sudachi", "citron",
                                             "eden"};
// Built-in dependencies per system, keyed in lower case because arcade_deps() lower-cases the name
// it looks up. An "arcade_deps" setting that holds an array for a system replaces that system's
// row entirely.
const std::vector<std::pair<std::string, std::vector<std::string>>> ARCADE_DEPS = {
    {"model2", {"model2.zip"}},
    {"naomi", {"naomi.zip"}},
    {"naomi2", {"naomi2.zip", "naomi.zip"}},
    {"atomiswave", {"awbios.zip"}},
};

namespace {

// Written in lower case and without a dot: the pieces of a HiddenExt list are trimmed and
// lower-cased before they are compared with these.
const std::vector<std::string> EXT_DO_LANCADOR = {"bat", "cmd"};
const std::vector<std::string> PASTAS_HDD0 = {"game", "disc", "home", "savedata",
                                              "data", "tmp",  "vsh"};
// Created below home/00000001 in each dev_hdd0 that repair_rpcs3() treats, next to the
// localusername file.
const std::vector<std::string> PASTAS_USUARIO = {"savedata", "trophy", "exdata"};
constexpr const char* USUARIO_RPCS3 = "00000001";
constexpr const char* NOME_USUARIO_PADRAO = "User";

void log(const std::string& mensagem) { paths::log(TAG, mensagem); }

bool branco(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts spaces and tabs only; the lines given to it come from linhas(), which has already taken the
// line ends off.
std::string aparar_direita(std::string_view s) {
    std::size_t fim = s.size();
    while (fim > 0 && (s[fim - 1] == ' ' || s[fim - 1] == '\t')) --fim;
    return std::string(s.substr(0, fim));
}

// Lines cut at LF, CR LF or CR; a final terminator adds no empty line.
std::vector<std::string> linhas(const std::string& texto) {
    // The terminator is skipped together with the line it ends, so "a\r\n\r\nb\n" gives "a", ""
    // and "b": the inner empty line survives and the last LF adds nothing. Empty text gives no
    // lines.
    std::vector<std::string> r;
    std::size_t i = 0;
    while (i < texto.size()) {
        std::size_t j = i;
        while (j < texto.size() && texto[j] != '\n' && texto[j] != '\r') ++j;
        r.emplace_back(texto, i, j - i);
        // Steps onto the LF of a CR LF pair so that the two count as one line end; without it a CR
        // LF file would gain an empty line after every line.
        if (j < texto.size() && texto[j] == '\r' && j + 1 < texto.size() && texto[j + 1] == '\n') ++j;
        i = j + 1;
    }
    return r;
}

// The cast to unsigned char keeps UTF-8 text acceptable: where char is signed, a byte such as 0xC3
// is negative and would pass the test for being below 0x20, so accented values would be refused.
bool tem_controle(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// `<string `, `<bool `, `<int ` or `<float ` (one or more blanks) ends right before `p`:
// the marker there is the first attribute of a setting element, not text.
bool abre_elemento_de_setting(const std::string& texto, std::size_t p) {
    std::size_t i = p;
    while (i > 0 && branco(texto[i - 1])) --i;
    // No blank before the marker means it is the tail of a longer word, not an attribute of its
    // own.
    if (i == p) return false;
    for (const std::string_view tipo : {"string", "bool", "int", "float"}) {
        // There must be room for the type name and the "<" before it; otherwise the subtraction
        // below, or the ini - 1 index, would wrap around below zero.
        if (i < tipo.size() + 1) continue;
        const std::size_t ini = i - tipo.size();
        if (texto.compare(ini, tipo.size(), tipo) == 0 && texto[ini - 1] == '<') return true;
    }
    return false;
}

// Value of the first setting element whose `marcador` (`name="..."`) is followed by blanks
// and value="..." and then by the element's end "/>".
std::optional<std::string> valor_apos(const std::string& texto, const std::string& marcador) {
    // A marker that fails one of the tests does not end the search: it goes on from the next
    // occurrence, so the same words in a comment or in another kind of element do not hide the
    // real setting. The value comes back still escaped, and es_get() unescapes it.
    for (std::size_t p = texto.find(marcador); p != std::string::npos;
         p = texto.find(marcador, p + 1)) {
        if (!abre_elemento_de_setting(texto, p)) continue;
        std::size_t q = p + marcador.size();
        const std::size_t inicio_brancos = q;
        while (q < texto.size() && branco(texto[q])) ++q;
        // At least one blank has to separate the two attributes, so name="x"value="y" is not
        // accepted.
        if (q == inicio_brancos) continue;
        static constexpr std::string_view VALUE = "value=\"";
        if (texto.compare(q, VALUE.size(), VALUE) != 0) continue;
        q += VALUE.size();
        const std::size_t fim = texto.find('"', q);
        if (fim == std::string::npos) continue;
        std::size_t r = fim + 1;
        while (r < texto.size() && branco(texto[r])) ++r;
        if (texto.compare(r, 2, "/>") != 0) continue;
        return texto.substr(q, fim - q);
    }
    return std::nullopt;
}

std::string juntar(const std::vector<std::string>& v, std::string_view sep) {
    std::string r;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) r += sep;
        r += v[i];
    }
    return r;
}

// Readable names for the log lines only; what is stored and compared stays the numeric or text
// constant. Other values pass through unchanged.
std::string nome_backend(const std::string& v) {
    if (v == BACKEND_OPENGL) return "opengl";
    if (v == BACKEND_VULKAN) return "vulkan";
    return v;
}

}  // namespace

fs::path arquivo_es_settings() {
    return paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_settings.cfg";
}

namespace detail {

// Works byte by byte, which leaves UTF-8 sequences intact since their bytes are all above the
// ASCII range. "&" is escaped as well, so a value that already contains "&lt;" is written as
// "&amp;lt;" and reads back exactly as it was given.
std::string escapar(std::string_view valor) {
    std::string r;
    r.reserve(valor.size());
    for (const char c : valor) {
        switch (c) {
            case '&': r += "&amp;"; break;
            case '<': r += "&lt;"; break;
            case '>': r += "&gt;"; break;
            case '"': r += "&quot;"; break;
            default: r += c;
        }
    }
    return r;
}

// Inverse of escapar(), done in a single pass: text produced by one entity is not looked at again.
// "&amp;lt;" therefore becomes "&lt;" and not "<", which successive whole-string replacements
// could yield. Entities outside the table, such as "&apos;", are copied as they stand.
std::string desescapar(std::string_view valor) {
    static const std::pair<std::string_view, char> ENTIDADES[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    std::string r;
    r.reserve(valor.size());
    for (std::size_t i = 0; i < valor.size();) {
        bool trocou = false;
        if (valor[i] == '&') {
            for (const auto& [entidade, c] : ENTIDADES) {
                if (valor.substr(i, entidade.size()) == entidade) {
                    r += c;
                    i += entidade.size();
                    trocou = true;
                    break;
                }
            }
        }
        if (!trocou) r += valor[i++];
    }
    return r;
}

// None covers both an absent file and one that could not be opened or read to its end. Callers
// must not treat it as empty settings; apagar() looks at the path again to tell the two apart.
std::optional<std::string> ler_settings() {
    const fs::path arquivo = arquivo_es_settings();
    if (!paths::e_arquivo(arquivo)) return std::nullopt;
    // Read with the system's calls: a stream would take a read error for an early end and
    // hand back a short or empty text as if it were the file.
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string dados;
    char bloco[65536];
    for (;;) {
        const ssize_t n = ::read(fd, bloco, sizeof bloco);
        // A signal that interrupts the read before any byte arrives is no failure, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        dados.append(bloco, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return texto::utf8_substituindo(dados);
}

// Puts `conteudo` in place of the settings file through a temporary file and a rename, so a reader
// sees either the old text or the new one, never half of it. Throws on any failure and removes the
// temporary file on the paths after its creation; gravar() and apagar() turn the exception into
// Escrita::Falhou.
void substituir_settings(const std::string& conteudo) {
    std::error_code ec;
    fs::path alvo = arquivo_es_settings();
    // A settings file that is a link (to a synced folder, say) stays a link: its target is
    // what gets replaced.
    if (fs::is_symlink(alvo, ec)) alvo = fs::canonical(alvo);
    struct stat st {};
    // Without a file to copy the mode from, the new one keeps the private mode that mkostemp gives
    // it.
    const bool tem_modo = ::stat(alvo.c_str(), &st) == 0;

    // The temporary file sits in the target's own folder because rename works only within one file
    // system. mkostemp overwrites the X's in this string, so afterwards `modelo` holds the real
    // name used by unlink and rename.
    std::string modelo = (alvo.parent_path() / ("." + alvo.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
    // Takes the error number as an argument, so errno is read before close and unlink can change
    // it. For use only while `fd` is open.
    auto falhar = [&](int erro, const char* passo) {
        ::close(fd);
        ::unlink(modelo.c_str());
        throw std::system_error(erro, std::generic_category(), passo);
    };
    // write may accept fewer bytes than asked for, so the loop continues from the count already
    // taken. With 100 bytes to write and 60 taken, the next call starts at byte 60 with 40 left.
    std::size_t feito = 0;
    while (feito < conteudo.size()) {
        const ssize_t n = ::write(fd, conteudo.data() + feito, conteudo.size() - feito);
        if (n < 0) {
            if (errno == EINTR) continue;
            falhar(errno, "write");
        }
        feito += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file readable by its owner alone; copying the old permission bits keeps
    // the file open to whoever could read it before the rename.
    if (tem_modo && ::fchmod(fd, st.st_mode & 07777) != 0) falhar(errno, "fchmod");
    // The data must reach the disk before the rename: otherwise a power cut could leave the new
    // name on a file whose contents were never stored.
    if (::fsync(fd) != 0) falhar(errno, "fsync");
    // The descriptor is gone even when close reports an error, so this path cleans up by itself
    // rather than through falhar(), which would close it a second time.
    if (::close(fd) != 0) {
        const int erro = errno;
        ::unlink(modelo.c_str());
        throw std::system_error(erro, std::generic_category(), "close");
    }
    if (::rename(modelo.c_str(), alvo.c_str()) != 0) {
        const int erro = errno;
        ::unlink(modelo.c_str());
        throw std::system_error(erro, std::generic_category(), "rename");
    }
}

// Removes from `texto` each self-closing element whose first attribute is name="<nome>", and
// answers how many went. `tipo`, when given, limits this to one element name. With `linha_inteira`
// the indentation and the line end after the element go too; otherwise the blanks and line breaks
// before it go and what follows stays. `nome` is matched as it stands in the file, with its
// escapes.
int remover_elementos(std::string& texto, const std::string& nome,
                      const std::optional<std::string>& tipo, bool linha_inteira) {
    const std::string marcador = " name=\"" + nome + "\"";
    int removidos = 0;
    std::size_t p = 0;
    while ((p = texto.find(marcador, p)) != std::string::npos) {
        // `<` and a lower-case element name right before the marker.
        std::size_t ini = p;
        while (ini > 0 && texto[ini - 1] >= 'a' && texto[ini - 1] <= 'z') --ini;
        const bool tem_nome = ini < p;
        if (!tem_nome || ini == 0 || texto[ini - 1] != '<' ||
            (tipo && texto.compare(ini, p - ini, *tipo) != 0)) {
            p += marcador.size();
            continue;
        }
        // Moves from the element's name onto its "<", so that the erase takes the whole element.
        // The checks above ensure that this character exists.
        --ini;
        // The first ">" after the marker is taken as the element's end, which relies on values
        // holding "&gt;" instead of a bare ">", as escapar() writes them. An element that does not
        // close with "/>" is left alone, since its closing tag would remain behind.
        const std::size_t gt = texto.find('>', p + marcador.size());
        if (gt == std::string::npos || texto[gt - 1] != '/') {
            p += marcador.size();
            continue;
        }
        std::size_t fim = gt + 1;
        if (linha_inteira) {
            while (ini > 0 && (texto[ini - 1] == ' ' || texto[ini - 1] == '\t')) --ini;
            if (texto.compare(fim, 2, "\r\n") == 0) fim += 2;
            else if (fim < texto.size() && texto[fim] == '\n') fim += 1;
        } else {
            while (ini > 0 && branco(texto[ini - 1])) --ini;
        }
        texto.erase(ini, fim - ini);
        ++removidos;
        // The text after the erased part now begins at `ini`, so the search resumes there and
        // finds an element that followed directly.
        p = ini;
    }
    return removidos;
}

// Writes one setting as a line of its own. Inalterado means that the file already said exactly
// this and was not touched; Falhou covers refused arguments as well as an unreadable or unwritable
// file. The name goes into the file verbatim and only the value is escaped, so a per-game key has
// to arrive with its quotes already written as &quot;.
Escrita gravar(const std::string& nome, const std::string& valor, const std::string& tipo) {
    if (nome.empty() || nome.find_first_of("\"<>") != std::string::npos || tem_controle(nome)) {
        log("es_set(" + texto::utf8_substituindo(nome) + ") recusado: nome inválido");
        return Escrita::Falhou;
    }
    // A line break in the value would split the element over two lines, while the search below
    // works line by line and expects an element on one.
    if (tem_controle(valor)) {
        log("es_set(" + nome + ") recusado: valor com caractere de controle");
        return Escrita::Falhou;
    }
    // The file is read back as UTF-8: anything else would not come back as written.
    if (!texto::utf8_valido(nome) || !texto::utf8_valido(valor)) {
        log("es_set(" + texto::utf8_substituindo(nome) + ") recusado: texto que não é UTF-8");
        return Escrita::Falhou;
    }
    if (tipo.empty() || !std::all_of(tipo.begin(), tipo.end(),
                                     [](char c) { return c >= 'a' && c <= 'z'; })) {
        log("es_set(" + nome + ") recusado: tipo inválido " + texto::utf8_substituindo(tipo));
        return Escrita::Falhou;
    }
    const auto conteudo = ler_settings();
    if (!conteudo) return Escrita::Falhou;

    auto ls = linhas(*conteudo);
    // The exact line the file is to hold. For type string, name a.b and value x&y it is a tab
    // followed by <string name="a.b" value="x&amp;y" />.
    const std::string entrada = "\t<" + tipo + " name=\"" + nome + "\" value=\"" + escapar(valor) + "\" />";
    const std::string marcador = "name=\"" + nome + "\"";
    bool achou = false;
    bool mudou = false;
    // Every line that holds the key is set to the same entry, so duplicates cannot disagree
    // afterwards. A line of another type is replaced as well, which gives the setting the new
    // type.
    for (auto& l : ls) {
        if (l.find(marcador) == std::string::npos) continue;
        const auto primeiro = l.find_first_not_of(" \t");
        if (primeiro == std::string::npos || l[primeiro] != '<') continue;
        const std::string sem_fim = aparar_direita(l);
        // Only a line holding this one element may be replaced: anything else on it
        // (another setting, <config>) would be lost with it.
        if (std::count(sem_fim.begin(), sem_fim.end(), '<') != 1 || !sem_fim.ends_with("/>")) {
            log("es_set(" + nome + ") recusado: a linha da chave contém outros elementos");
            return Escrita::Falhou;
        }
        achou = true;
        // Compared without trailing blanks, so those alone do not cause a rewrite; different
        // indentation does.
        if (sem_fim != entrada) mudou = true;
        l = entrada;
    }
    if (!achou) {
        // A new entry goes right before </config>, which must stand alone on its line. When it
        // shares a line with something else there is no place to insert a whole line, and the
        // write is refused.
        const auto fecho = std::find_if(ls.begin(), ls.end(), [](const std::string& l) {
            return texto::aparar_ascii(l) == "</config>";
        });
        if (fecho == ls.end()) {
            log("es_set(" + nome + ") recusado: sem linha própria de </config>");
            return Escrita::Falhou;
        }
        ls.insert(fecho, entrada);
        mudou = true;
    }
    if (!mudou) return Escrita::Inalterado;

    // The lines are joined with LF, so a file that used CR LF changes its line ends the first time
    // something is written.
    std::string novo;
    for (const auto& l : ls) {
        novo += l;
        novo += '\n';
    }
    try {
        substituir_settings(novo);
    } catch (const std::exception& e) {
        log("es_set(" + nome + ") falhou: " + e.what());
        return Escrita::Falhou;
    }
    return Escrita::Gravado;
}

// Removes every element with this name, whatever its type. Inalterado means there was none.
Escrita apagar(const std::string& nome) {
    auto conteudo = ler_settings();
    if (!conteudo) {
        // No file holds no key: nothing to remove. A file that cannot be read is a failure.
        std::error_code ec;
        // symlink_status looks at the path itself, so a link whose target is gone counts as a file
        // that cannot be read and not as an absent one.
        return fs::exists(fs::symlink_status(arquivo_es_settings(), ec)) ? Escrita::Falhou : Escrita::Inalterado;
    }
    if (remover_elementos(*conteudo, nome, std::nullopt, true) == 0) return Escrita::Inalterado;
    try {
        substituir_settings(*conteudo);
    } catch (const std::exception& e) {
        log("es_remover(" + nome + ") falhou: " + e.what());
        return Escrita::Falhou;
    }
    return Escrita::Gravado;
}

}  // namespace detail

// None when the file cannot be read or holds no such element; an element with value="" gives an
// empty string instead. `nome` is searched as written in the file, escapes included.
std::optional<std::string> es_get(const std::string& nome) {
    const auto conteudo = detail::ler_settings();
    if (!conteudo) return std::nullopt;
    const auto v = valor_apos(*conteudo, "name=\"" + nome + "\"");
    if (!v) return std::nullopt;
    return detail::desescapar(*v);
}

// True only when the file was actually rewritten. False does not mean failure: the value may
// already have been there. detail::gravar() tells the two apart.
bool es_set(const std::string& nome, const std::string& valor, const std::string& tipo) {
    return detail::gravar(nome, valor, tipo) == detail::Escrita::Gravado;
}

bool es_remover(const std::string& nome) { return detail::apagar(nome) == detail::Escrita::Gravado; }

// Finds the per-game values of one key. For sistema "switch" and chave "backend", the text
// name="switch[&quot;Foo&quot;].backend" value="1" adds Foo with "1". The game text keeps the
// file's escapes while the value is unescaped; of two elements for the same game the later one
// wins. Empty when the settings cannot be read.
std::map<std::string, std::string> es_game_overrides(const std::string& sistema,
                                                     const std::string& chave) {
    std::map<std::string, std::string> r;
    const auto conteudo = detail::ler_settings();
    if (!conteudo) return r;
    const std::string& t = *conteudo;
    const std::string abre = "name=\"" + sistema + "[&quot;";
    const std::string fecha = "&quot;]." + chave + "\"";
    for (std::size_t p = t.find(abre); p != std::string::npos; p = t.find(abre, p + 1)) {
        const std::size_t g = p + abre.size();
        // Keeps the search for the closing part on the same line; otherwise an entry for another
        // key would run on and pair its game with the value of a later line.
        const std::size_t fim_linha = t.find_first_of("\r\n", g);
        // The shortest game text for which the rest of the element matches.
        for (std::size_t f = t.find(fecha, g); f != std::string::npos && f < fim_linha;
             f = t.find(fecha, f + 1)) {
            std::size_t q = f + fecha.size();
            const std::size_t inicio = q;
            while (q < t.size() && branco(t[q])) ++q;
            if (q == inicio || t.compare(q, 7, "value=\"") != 0) continue;
            const std::size_t fim_valor = t.find('"', q + 7);
            if (fim_valor == std::string::npos) continue;
            r[t.substr(g, f - g)] = detail::desescapar(t.substr(q + 7, fim_valor - q - 7));
            break;
        }
    }
    return r;
}

// Takes bat and cmd out of each system's hidden-extension list, so that launchers with those
// extensions show up. Answers the systems changed; one appears twice when both spellings of its
// key were rewritten.
std::vector<std::string> mostrar_lancador_bat() {
    std::vector<std::string> mudados;
    std::vector<std::string> sistemas;
    for (const auto& [s, ancora] : fakeroms::FOLDER_ANCHOR) sistemas.push_back(s);
    std::sort(sistemas.begin(), sistemas.end());
    for (const auto& s : sistemas) {
        std::string capital = s;
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        // The key is tried as the system's own name and with its first letter in upper case, since
        // either spelling may be in the file.
        for (const auto& chave : {s + ".HiddenExt", capital + ".HiddenExt"}) {
            const auto valor = es_get(chave);
            if (!valor || valor->empty()) continue;
            std::vector<std::string> ficam;
            bool tirou = false;
            std::size_t i = 0;
            // The bound is inclusive and a missing ";" counts as the end of the text, so the last
            // piece is handled like the others. "bat;txt;CMD" gives the pieces bat, txt and CMD;
            // the first and last go and "txt" is written back.
            while (i <= valor->size()) {
                const std::size_t j = std::min(valor->find(';', i), valor->size());
                const std::string peca = valor->substr(i, j - i);
                i = j + 1;
                const std::string limpa = texto::minusculas(texto::aparar(peca));
                if (limpa.empty()) continue;
                if (std::find(EXT_DO_LANCADOR.begin(), EXT_DO_LANCADOR.end(), limpa) !=
                    EXT_DO_LANCADOR.end()) {
                    tirou = true;
                    continue;
                }
                ficam.push_back(peca);
            }
            // Empty pieces are dropped only as part of a real removal; a list without bat or cmd
            // is not rewritten just to tidy it.
            if (!tirou) continue;
            const std::string novo = juntar(ficam, ";");
            if (es_set(chave, novo)) {
                log(chave + ": " + *valor + " -> " + novo);
                mudados.push_back(s);
            }
        }
    }
    return mudados;
}

// The setting may be stored as text or as an integer; both are brought to text. Anything but the
// two known backends reads as "", meaning no preference.
std::string get_switch_backend() {
    const auto v = db::get_setting("switch_backend", "");
    std::string t;
    if (v.is_string()) t = v.get<std::string>();
    else if (v.is_number_integer()) t = std::to_string(v.get<long long>());
    return (t == BACKEND_OPENGL || t == BACKEND_VULKAN) ? t : "";
}

// Accepts the constants or the names opengl and vulkan in any letter case. Any other input stores
// an empty string, which clears the preference.
void set_switch_backend(const std::string& valor) {
    std::string v = texto::minusculas(texto::aparar(valor));
    if (v == "opengl") v = BACKEND_OPENGL;
    else if (v == "vulkan") v = BACKEND_VULKAN;
    if (v != BACKEND_OPENGL && v != BACKEND_VULKAN) v.clear();
    db::set_setting("switch_backend", v);
}

// Copies the stored preference into the front end's setting for `sistema`. None means there is no
// preference and nothing was touched. The preference is returned even when es_set() wrote nothing,
// so the result does not prove that the file changed.
std::optional<std::string> apply_switch_backend(const std::string& sistema) {
    const std::string pref = get_switch_backend();
    if (pref.empty()) return std::nullopt;
    const std::string chave = sistema + ".backend";
    const auto antes = es_get(chave);
    if (es_set(chave, pref)) {
        log(chave + " → " + nome_backend(pref) + " (era " + antes.value_or("ausente") + " no ES)");
    }
    // A per-game value takes precedence over the system-wide one, so those that differ are
    // reported in the log; they are left as they are.
    for (const auto& [jogo, valor] : es_game_overrides(sistema, "backend")) {
        if (valor != pref) {
            log("AVISO: " + sistema + "[" + jogo + "].backend=" + nome_backend(valor) +
                " ignora a preferência global");
        }
    }
    return pref;
}

std::vector<fs::path> yuzu_config_files() {
    std::vector<fs::path> r;
    for (const auto& fork : YUZU_FORKS) {
        const fs::path p = paths::EMULATORS_DIR / fork / "user" / "config" / "qt-config.ini";
        if (paths::e_arquivo(p)) r.push_back(p);
    }
    return r;
}

// First valid "backend = <digits>" line among the forks' files, in the order of YUZU_FORKS; files
// without one are passed over. The digits come back as text, not checked against the known
// backends.
std::optional<std::string> read_yuzu_backend() {
    for (const auto& arquivo : yuzu_config_files()) {
        std::ifstream f(arquivo, std::ios::binary);
        if (!f) continue;
        std::string l;
        while (std::getline(f, l)) {
            if (!l.starts_with("backend")) continue;
            std::size_t i = 7;
            while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
            // Only blanks may stand between the word and "=", which rejects longer keys that
            // merely begin with "backend", such as backend_x=1.
            if (i >= l.size() || l[i] != '=') continue;
            ++i;
            while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
            const std::size_t d = i;
            while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
            if (i == d) continue;
            const std::string digitos = l.substr(d, i - d);
            while (i < l.size() && (l[i] == ' ' || l[i] == '\t' || l[i] == '\r')) ++i;
            // The digits must end the line, apart from blanks and the CR that getline leaves in a
            // CR LF file: "backend=1\r" gives "1", while "backend=1x" is skipped.
            if (i != l.size()) continue;
            return digitos;
        }
    }
    return std::nullopt;
}

// The dev_hdd0 folder that RPCS3 is configured to use: the first indented "/dev_hdd0/:" entry of
// config.yml decides. A missing file or entry, an empty value or an exception falls back to
// dev_hdd0 inside the emulator's folder.
fs::path rpcs3_dev_hdd0() {
    const fs::path pasta = paths::EMULATORS_DIR / "rpcs3";
    const fs::path padrao = pasta / "dev_hdd0";
    try {
        std::ifstream f(pasta / "config.yml", std::ios::binary);
        if (!f) return padrao;
        std::string l;
        while (std::getline(f, l)) {
            std::size_t i = 0;
            while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
            if (i == 0 || l.compare(i, 10, "/dev_hdd0/") != 0 || l.compare(i + 10, 1, ":") != 0)
                continue;
            // The offset 11 is the ten characters of "/dev_hdd0/" plus the colon.
            std::string bruto = texto::aparar(std::string_view(l).substr(i + 11));
            while (!bruto.empty() && (bruto.front() == '"' || bruto.front() == '\''))
                bruto.erase(bruto.begin());
            while (!bruto.empty() && (bruto.back() == '"' || bruto.back() == '\'')) bruto.pop_back();
            if (bruto.empty()) return padrao;
            const std::string dir_emulador = pasta.string() + "/";
            // The search continues behind the inserted path, so a folder whose own name contained
            // the placeholder could not make the loop endless.
            for (std::size_t p = bruto.find("$(EmulatorDir)"); p != std::string::npos;
                 p = bruto.find("$(EmulatorDir)", p + dir_emulador.size())) {
                bruto.replace(p, 14, dir_emulador);
            }
            // Normalising folds the double slash that arises when the value has its own slash
            // after $(EmulatorDir), because the inserted folder already ends in one.
            fs::path r = fs::path(bruto).lexically_normal();
            if (r.is_relative()) r = pasta / r;
            r = fs::weakly_canonical(r);
            // "dev_hdd0/" and "dev_hdd0" are one folder.
            if (!r.has_filename() && r.has_parent_path()) r = r.parent_path();
            return r;
        }
    } catch (...) {
    }
    return padrao;
}

// Creates whatever is missing of the dev_hdd0 folder tree and the user name file, and answers the
// paths it made. Existing folders and files stay as they are. Does nothing when the rpcs3 folder
// is absent.
std::vector<std::string> repair_rpcs3() {
    std::vector<std::string> criados;
    if (!paths::e_pasta(paths::EMULATORS_DIR / "rpcs3")) return criados;
    std::vector<fs::path> alvos = {rpcs3_dev_hdd0()};
    const fs::path saves = paths::ROOT_DIR / "saves" / "ps3" / "rpcs3" / "dev_hdd0";
    std::error_code ec;
    // Both paths are resolved before the comparison, so a configured folder that is a link to the
    // one under saves is treated once and not twice.
    const fs::path a = fs::weakly_canonical(alvos[0], ec);
    const fs::path b = fs::weakly_canonical(saves, ec);
    if (a != b) alvos.push_back(saves);

    for (const auto& alvo : alvos) {
        // Guarded per target: a failure in one dev_hdd0 is logged and the other is still repaired.
        // What was created before the failure stays in the answer.
        try {
            auto criar = [&](const fs::path& p) {
                if (!fs::exists(p)) {
                    fs::create_directories(p);
                    criados.push_back(p.string());
                }
            };
            for (const auto& d : PASTAS_HDD0) criar(alvo / d);
            const fs::path usuario = alvo / "home" / USUARIO_RPCS3;
            for (const auto& d : PASTAS_USUARIO) criar(usuario / d);
            const fs::path nome = usuario / "localusername";
            if (fs::is_directory(nome)) {
                log("AVISO: " + nome.string() + " é pasta, deveria ser arquivo — reparo abortado");
                continue;
            }
            // Looks at the entry itself, so a dangling link counts as present and nothing is
            // written through it. An existing user name is kept.
            if (!fs::exists(fs::symlink_status(nome))) {
                std::ofstream f(nome, std::ios::binary);
                f << NOME_USUARIO_PADRAO;
                // Closed before the test because a full disk may show only when the buffered bytes
                // are flushed; the file counts as created only after that.
                f.close();
                if (!f) throw std::system_error(EIO, std::generic_category(), nome.string());
                criados.push_back(nome.string());
            }
        } catch (const std::exception& e) {
            log("repair_rpcs3(" + alvo.string() + ") falhou: " + e.what());
        }
    }
    if (!criados.empty()) {
        log("rpcs3: " + std::to_string(criados.size()) + " item(ns) recriados — " + criados.front() +
            " …");
    }
    return criados;
}

// Runs the repairs independently: an exception in one is logged, its part of the report stays
// empty and the next one still runs.
RelatorioReparo repair_all() {
    RelatorioReparo r;
    try {
        r.lancador_visivel = mostrar_lancador_bat();
    } catch (const std::exception& e) {
        log(std::string("mostrar_lancador_bat falhou: ") + e.what());
    }
    try {
        r.rpcs3 = repair_rpcs3();
    } catch (const std::exception& e) {
        log(std::string("repair_all rpcs3: ") + e.what());
    }
    try {
        r.switch_backend = apply_switch_backend();
    } catch (const std::exception& e) {
        log(std::string("repair_all switch: ") + e.what());
    }
    try {
        for (const auto& [sistema, deps] : ARCADE_DEPS) {
            if (!paths::e_pasta(paths::system_dir(sistema))) continue;
            auto faltam = missing_arcade_deps(sistema);
            if (!faltam.empty()) r.arcade_missing.emplace_back(sistema, std::move(faltam));
        }
    } catch (const std::exception& e) {
        // A list cut short by an exception would look like a complete answer, so it is emptied.
        r.arcade_missing.clear();
        log(std::string("repair_all arcade: ") + e.what());
    }
    return r;
}

std::vector<std::string> arcade_deps(const std::string& sistema) {
    const std::string s = texto::minusculas(sistema);
    const auto ajuste = db::get_setting("arcade_deps", nlohmann::json::object());
    // An empty array in the settings is a valid answer: it says that the system has no
    // dependencies and hides the built-in row. Entries that are not strings are skipped.
    if (ajuste.is_object() && ajuste.contains(s) && ajuste[s].is_array()) {
        std::vector<std::string> r;
        for (const auto& v : ajuste[s]) {
            if (v.is_string()) r.push_back(v.get<std::string>());
        }
        return r;
    }
    for (const auto& [nome, deps] : ARCADE_DEPS) {
        if (nome == s) return deps;
    }
    return {};
}

// Dependencies that have to be fetched: neither present as a real file nor left out through
// `exclude`, and listed in the catalogue. One that the catalogue lacks is only logged, because the
// answer names files to be fetched from it.
std::vector<std::string> missing_arcade_deps(const std::string& sistema,
                                             const std::optional<std::string>& exclude) {
    const auto deps = arcade_deps(sistema);
    if (deps.empty()) return {};
    std::set<std::string> catalogo;
    for (const auto& j : db::games_for_system(sistema)) catalogo.insert(texto::minusculas(j.file));
    const fs::path pasta = paths::system_dir(sistema);
    const std::optional<std::string> excluir =
        exclude ? std::optional(texto::dobrar(*exclude)) : std::nullopt;
    std::vector<std::string> faltam, fora;
    for (const auto& d : deps) {
        if (excluir && texto::dobrar(d) == *excluir) continue;
        const fs::path p = pasta / d;
        // A placeholder on the disk does not satisfy a dependency, so it is reported as missing
        // just like an absent file.
        if (paths::e_arquivo(p) && !fakeroms::is_fake(p)) continue;
        if (catalogo.count(texto::minusculas(d))) faltam.push_back(d);
        else fora.push_back(d);
    }
    if (!fora.empty()) log(sistema + ": dependências fora do catálogo, ignoradas: " + juntar(fora, ", "));
    if (!faltam.empty()) log(sistema + ": dependências ausentes " + juntar(faltam, ", "));
    return faltam;
}

}  // namespace tavix::emufix

// ---- fetching arcade dependencies ----

namespace tavix::emufix {

namespace {

namespace dl = downloader;

// One row ties several games of a system to the BIOS archive they share.
struct BiosDoJogo {
    const char* sistema;
    std::vector<const char*> jogos;
    const char* bios;
};

// System and game names are in lower case because bios_do_jogo() lower-cases its arguments before
// comparing. A game belongs in one row per system: the search stops at the first match.
const std::vector<BiosDoJogo> BIOS_POR_JOGO = {
    {"mame139", {"drgw2", "happy6", "pgemeni", "pgmfrog", "photoy2k"}, "pgm.zip"},
    {"mame139", {"gutsn", "senknow", "vblokbrk"}, "skns.zip"},
    {"mame139", {"hvnsgate"}, "coh1001l.zip"},
    {"mame78plus",
     {"batmanfr", "cotton2", "cottonbm", "gaxeduel", "grdforce", "prikura", "rsgun", "shienryu", "sokyugrt",
      "vfkids"},
     "stvbios.zip"},
    {"mame78plus", {"cburnrub", "ctsttape"}, "decocass.zip"},
    {"mame78plus", {"doapp"}, "tps.zip"},
    {"mame78plus", {"mp_gaxe2", "mp_sonic"}, "megaplay.zip"},
    {"mame78plus", {"raystorm"}, "taitofx1.zip"},
    {"mame78plus", {"sexyparo"}, "konamigx.zip"},
    {"mame78plus", {"sfex", "sfexp", "starglad", "ts2"}, "cpzn1.zip"},
    {"mame78plus", {"sfex2", "strider2"}, "cpzn2.zip"},
};

// Systems whose games run in RetroArch's MAME cores and may start from TEMP.
const std::set<std::string> SISTEMAS_COM_DISCO = {"mame78plus", "mame139"};

// For clean-up where failure must not hide the real error; a file that does not exist is no error
// either.
void remover_quieto(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// True when the check passes; a mismatch is logged.
bool confere(const std::string& sistema, const std::string& nome, const fs::path& dest,
             const std::optional<std::string>& md5, const dl::Evento* cancel) {
    // Without a known hash there is nothing to compare, so the download is accepted as it came.
    if (!md5 || md5->empty()) return true;
    if (dl::verify_md5(dest, md5, cancel)) return true;
    std::error_code ec;
    const auto tamanho = fs::file_size(dest, ec);
    log(sistema + "/" + nome + ": hash não confere (" + std::to_string(ec ? 0 : tamanho) +
        " bytes) — arquivo errado");
    return false;
}

// One rung: a fresh download (nothing of another source's partial file is resumed).
void baixar_do_zero(const std::string& url, const fs::path& dest, const dl::Evento* cancel,
                    const dl::ProgressCb& progress_cb) {
    remover_quieto(dest);
    remover_quieto(dl::caminho_parcial(dest));
    // The last argument turns resuming off, and the null pointer means that there is no pause
    // flag.
    dl::download(url, dest, cancel, nullptr, progress_cb, false);
}

std::string radical_minusculo(const fs::path& rom) {
    return texto::minusculas(paths::radical(rom.filename().string()));
}

// Compares the folders themselves and not their spelling, so a link or a different path to the
// same folder counts as equal. When either cannot be examined the answer is false.
bool mesma_pasta(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool r = fs::equivalent(a, b, ec);
    return !ec && r;
}

}  // namespace

namespace detail {

// Makes `origem` available under the name `alvo` without replacing anything already there. A hard
// link comes first: it takes no extra space, but both names then share one content, so writing
// through either changes both.
void colocar_ao_lado(const fs::path& origem, const fs::path& alvo) {
    if (origem == alvo || paths::existe_sem_seguir(alvo)) return;
    fs::create_directories(alvo.parent_path());
    std::error_code ec;
    fs::create_hard_link(origem, alvo, ec);
    if (!ec) return;
    // Another volume or a file system without links: a copy under a temporary name, then
    // renamed in, so a cut copy never looks like the file.
    const fs::path tmp = alvo.parent_path() / (alvo.filename().string() + ".tavix-copia");
    fs::copy_file(origem, tmp, fs::copy_options::overwrite_existing);
    // The copy gets the original's modification time before it takes its final name. If either
    // step fails the temporary copy is removed and the error goes on to the caller.
    try {
        fs::last_write_time(tmp, fs::last_write_time(origem));
        fs::rename(tmp, alvo);
    } catch (...) {
        remover_quieto(tmp);
        throw;
    }
}

}  // namespace detail

// Tries three sources in turn: the given URL, the proxy stream, and the stream with a refresh
// forced. A DownloadError or a wrong hash moves on to the next; the third one's failure reaches
// the caller. A cancel is not a DownloadError, so it leaves at once without trying the others. On
// normal return `dest` holds the file, checked when `expected_md5` was given.
void download_with_fallback(const std::string& sistema, const std::string& nome, const std::string& url,
                            const fs::path& dest, const dl::ProgressCb& progress_cb, const dl::Evento* cancel,
                            const std::optional<std::string>& expected_md5) {
    const std::string rotulo = sistema + "/" + nome;
    try {
        remover_quieto(dest);
        // Only this first attempt may resume, since a partial file kept from an earlier run can
        // continue here; the later ones start over so that bytes of two sources never mix.
        dl::download(url, dest, cancel, nullptr, progress_cb);
        if (confere(sistema, nome, dest, expected_md5, cancel)) return;
    } catch (const dl::DownloadError& e) {
        log(rotulo + ": download direto falhou (" + e.what() + "); tentando stream");
    }
    try {
        baixar_do_zero(proxy_client::stream_url(sistema, nome), dest, cancel, progress_cb);
        if (confere(sistema, nome, dest, expected_md5, cancel)) return;
        log(rotulo + ": stream devolveu outro arquivo; forçando refresh");
    } catch (const dl::DownloadError&) {
        log(rotulo + ": stream falhou; forçando refresh do cache");
    }
    // Outside any try block on purpose of the chain: no source is left after this one, so its
    // errors are the result of the whole call.
    baixar_do_zero(proxy_client::stream_url(sistema, nome, true), dest, cancel, progress_cb);
    if (!confere(sistema, nome, dest, expected_md5, cancel)) {
        throw dl::DownloadError("servidor não entregou " + nome + " (hash não confere)");
    }
}

// Fetches the named dependencies one by one and answers those that could not be installed; a
// failure does not stop the rest. A placeholder at the destination is replaced by the rename.
std::vector<std::string> fetch_arcade_deps(const std::string& sistema, const std::vector<std::string>& deps,
                                           const dl::ProgressCb& progress_cb, const dl::Evento* cancel) {
    const fs::path pasta = paths::system_dir(sistema);
    fs::create_directories(pasta);
    const fs::path temp = paths::temp_dir(sistema);
    std::vector<std::string> falhas;
    for (const auto& nome : deps) {
        proxy_client::Link link;
        try {
            link = proxy_client::get_link(sistema, nome);
            if (link.urls.empty()) throw proxy_client::ProxyError("sem url");
        } catch (const proxy_client::ProxyError& e) {
            log(sistema + ": sem link para dependência " + nome + ": " + e.what());
            falhas.push_back(nome);
            continue;
        }
        // Declared outside the try block so the handler can remove the download; still empty when
        // building the path itself failed.
        fs::path baixado;
        try {
            const fs::path destino = paths::juntar_seguro(pasta, nome);
            baixado = paths::juntar_seguro(temp, nome);
            download_with_fallback(sistema, nome, link.urls.front(), baixado, progress_cb, cancel, link.md5);
            if (paths::e_arquivo(destino) && !fakeroms::is_fake(destino)) {
                // A real copy arrived meanwhile (the user's): it stays.
                remover_quieto(baixado);
                log(sistema + ": dependência " + nome + " já presente");
                continue;
            }
            fs::rename(baixado, destino);
            log(sistema + ": dependência " + nome + " instalada");
        } catch (const std::exception& e) {
            log(sistema + ": falha ao baixar dependência " + nome + ": " + e.what());
            if (!baixado.empty()) remover_quieto(baixado);
            falhas.push_back(nome);
        }
    }
    return falhas;
}

// At most one BIOS name, or nothing when the game is not in the table. With system "MAME139" and a
// file whose radical is "Drgw2", both are lower-cased, the first row matches and the answer is
// pgm.zip.
std::vector<std::string> bios_do_jogo(const std::string& sistema, const std::string& arquivo) {
    const std::string s = texto::minusculas(sistema);
    const std::string radical = radical_minusculo(fs::path(arquivo));
    for (const auto& linha : BIOS_POR_JOGO) {
        if (s != linha.sistema) continue;
        for (const char* jogo : linha.jogos) {
            if (radical == jogo) return {linha.bios};
        }
    }
    return {};
}

// Ensures that the BIOS is stored in the system's folder and also reachable beside the game, which
// may lie elsewhere. Answers the BIOS names that failed; failures are logged instead of thrown.
std::vector<std::string> garantir_bios_do_jogo(const std::string& sistema, const fs::path& rom,
                                               const dl::Evento* cancel) {
    std::vector<std::string> falhas;
    const std::string arquivo = rom.filename().string();
    std::vector<std::string> nomes;
    try {
        nomes = bios_do_jogo(sistema, arquivo);
    } catch (const std::exception& e) {
        log(sistema + ": BIOS para " + arquivo + " falhou: " + e.what());
        return {};
    }
    for (const auto& nome : nomes) {
        fs::path temporario;
        try {
            const fs::path guardada = paths::juntar_seguro(paths::system_dir(sistema), nome);
            // A fake ROM (the catalogue's placeholder) is no BIOS: the emulator would quit.
            const bool falsa = paths::e_arquivo(guardada) && fakeroms::is_fake(guardada);
            if (!paths::existe(guardada) || falsa) {
                const auto link = proxy_client::get_link(BIOS_FONTE, nome);
                if (link.urls.empty()) throw proxy_client::ProxyError("sem url");
                // The prefix keeps this file apart from the same name in the temp folder, which
                // fetch_arcade_deps() uses for its own downloads.
                temporario = paths::juntar_seguro(paths::temp_dir(sistema), "_bios-" + nome);
                download_with_fallback(BIOS_FONTE, nome, link.urls.front(), temporario, {}, cancel, link.md5);
                fs::rename(temporario, guardada);
                log(sistema + ": BIOS " + nome + " instalada");
            }
            // When the game lies in the system's folder under the same path, this equals
            // `guardada` and placing it does nothing.
            const fs::path ao_lado = paths::juntar_seguro(rom.parent_path(), nome);
            // A placeholder linked beside the game by an earlier run goes too.
            if (ao_lado != guardada && paths::e_arquivo(ao_lado) && !fs::is_symlink(ao_lado) &&
                fakeroms::is_fake(ao_lado))
                remover_quieto(ao_lado);
            detail::colocar_ao_lado(guardada, ao_lado);
        } catch (const std::exception& e) {
            log(sistema + ": BIOS " + nome + " para " + arquivo + " falhou: " + e.what());
            if (!temporario.empty()) remover_quieto(temporario);
            falhas.push_back(nome);
        }
    }
    return falhas;
}

// Mirrors the game's data folder, <system folder>/<radical>, beside a ROM that is started from
// another folder. Nothing happens for systems outside SISTEMAS_COM_DISCO, without such a folder,
// or when the ROM is already in the system's folder. Failures are only logged, so the caller gets
// no sign of them.
void garantir_disco_ao_lado(const std::string& sistema, const fs::path& rom) {
    try {
        if (!SISTEMAS_COM_DISCO.count(texto::minusculas(sistema))) return;
        const fs::path pasta_sistema = paths::system_dir(sistema);
        const std::string radical = paths::radical(rom.filename().string());
        if (radical.empty()) return;
        const fs::path dados = paths::juntar_seguro(pasta_sistema, radical);
        if (!paths::e_pasta(dados) || mesma_pasta(rom.parent_path(), pasta_sistema)) return;
        const fs::path espelho = paths::juntar_seguro(rom.parent_path(), radical);
        for (const auto& arquivo : paths::varrer(dados, true)) {
            if (!paths::e_arquivo(arquivo)) continue;
            // The path relative to the data folder is kept, so a file in a subfolder lands in the
            // same subfolder of the mirror.
            const auto relativo = arquivo.lexically_relative(dados);
            detail::colocar_ao_lado(arquivo, paths::juntar_seguro(espelho, relativo.string()));
        }
    } catch (const std::exception& e) {
        log(sistema + ": disco de " + rom.filename().string() + " ao lado do jogo falhou: " + e.what());
    }
}

}  // namespace tavix::emufix
