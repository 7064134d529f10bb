#pragma once
// EmulationStation's "gamelist.xml": reading with a strict validity check, the path forms
// and entry tests every gamelist rule shares, re-indenting, the serialisations, the
// one-time backup and the safe replacement of the file.
//
// A gamelist belongs to EmulationStation. A file that is not well-formed XML is never
// rewritten: every write checks the file on the disk first and gives up when it does not
// parse. Writes go to a temporary file in the same folder that then replaces the old one,
// so a failed write never leaves a truncated gamelist.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace tavix::gamelist {

namespace fs = std::filesystem;

inline constexpr const char* NOME = "gamelist.xml";
inline constexpr const char* SUFIXO_BACKUP = ".tavix-bak";
inline constexpr const char* RAIZ = "gameList";
inline constexpr const char* ENTRADA = "game";
// EmulationStation's per-user data and the visibility mark.
extern const std::set<std::string> TAGS_DO_USUARIO;  // playcount, lastplayed, favorite, hidden
inline constexpr std::string_view PREFIXO_NAO_JOGO = "ZZZ(NOTGAME)";

// "gamelist.xml" in a console folder.
fs::path caminho(const fs::path& system_dir);
// The backup beside a gamelist: its own name with ".tavix-bak" added.
fs::path caminho_do_backup(const fs::path& gamelist);

// ---- reading ----

enum class Estado {
    ok,           // parsed; raiz() is the root element
    ausente,      // no file
    ilegivel,     // the file exists and is not well-formed XML
    inacessivel,  // the file exists and could not be read (erro says why)
};

struct Lista {
    Estado estado = Estado::ausente;
    std::string erro;
    // The bytes read; the tree points into them, so they outlive it.
    std::unique_ptr<std::string> bytes;
    std::unique_ptr<pugi::xml_document> doc;

    bool ok() const { return estado == Estado::ok; }
    pugi::xml_node raiz() const { return doc ? doc->document_element() : pugi::xml_node(); }
};

// Reads and parses a gamelist, keeping the layout it was written with (white-space text is
// kept, CDATA becomes text, comments, processing instructions and the document type are
// dropped). The bytes must pass `bem_formado` first.
Lista ler(const fs::path& gamelist);
// The same from bytes already in memory.
Lista analisar(std::string_view bytes);
// A tree holding only an empty `gameList` root.
Lista nova();
// Reads a gamelist as `ler` does, but into the document that holds `pai`: the parsed nodes
// go below `pai` and the document's root element is returned (null when the file is absent,
// cannot be read or is not well-formed; whatever was parsed is removed again). Its elements
// can then be moved with append_move into another part of the same document, so merging
// one gamelist into another copies nothing. Their strings live in a buffer that the
// document keeps until it is destroyed.
pugi::xml_node ler_dentro(const fs::path& gamelist, pugi::xml_node pai);
// Reads a gamelist one entry at a time, so that a file of tens of thousands of entries is
// never held as one tree. The file passes the same check as in `ler`; only then is each
// direct child named `game` of its root parsed alone, node for node as `ler` would have
// built it, and handed to `a_cada` in document order (the node lives until `a_cada`
// returns; `a_cada` may change it). An entry whose elements nest more than `niveis` levels
// below it is not parsed: `a_cada` gets a null node in its place. Nothing is handed over
// for a file that is absent, cannot be read or is not well-formed; the result says which.
// Costs the file's bytes and one entry's tree.
Estado percorrer(const fs::path& gamelist, std::size_t niveis,
                 const std::function<void(pugi::xml_node entrada)>& a_cada);
// Removes a node and everything below it one node at a time, deepest first: pugixml's own
// removal recurses once per level, which a deeply nested document would overflow.
void descartar(pugi::xml_node no);

// Strict XML 1.0 well-formedness of a whole document: valid characters in the declared
// encoding, only declared entities, no stray "&", one root, matching tags. Documents that
// declare general entities of their own or refer to entities the check cannot see are also
// refused, since the tree would not hold their text.
bool bem_formado(std::string_view bytes);

namespace detail {
// The two halves of that check for UTF-8 bytes. The quick scan is true only for documents it
// proves well-formed (the plain form gamelists take); on false, expat's verdict decides. The
// scan must never take a document expat refuses.
bool prova_rapida(std::string_view bytes);
bool expat_aceita_utf8(std::string_view bytes);
}  // namespace detail

// ---- entries ----

// The relative form of an entry path or art path: backslashes become "/" and a leading
// "./" is removed as often as it is there. Nothing else changes.
std::string forma_relativa(std::string_view caminho);
// The relative form resolved against the console folder (an absolute form stays itself).
fs::path resolver(const fs::path& system_dir, std::string_view caminho);
// "./" followed by the path of `arquivo` relative to the console folder, with "/".
std::string texto_do_caminho(const fs::path& system_dir, const fs::path& arquivo);

// Text of an element as the rules read it: the element's leading text ("" when none).
std::string texto(pugi::xml_node elemento);
// Text of the first child named `tag` ("" when there is none).
std::string texto_do_filho(pugi::xml_node entrada, const char* tag);
// The entry's `path` text, untouched.
std::string caminho_da_entrada(pugi::xml_node entrada);

// Hidden: the first `hidden` child's text, trimmed and compared without regard to case,
// is "true".
bool oculta(pugi::xml_node entrada);
// The `name` text begins with "ZZZ(NOTGAME)" (compared in upper case).
bool nao_e_jogo(pugi::xml_node entrada);
// Removes every user tag (playcount, lastplayed, favorite, hidden) of an entry.
void remover_tags_do_usuario(pugi::xml_node entrada);
// Removes one element together with the white space that leads up to it, so the layout
// around it stays as it was.
void remover_elemento(pugi::xml_node elemento);

// Squashed form of a name: lower case, keeping only Unicode letters and digits.
std::string squash(std::string_view nome);
// Trim of the white space that Unicode counts as such.
std::string aparar(std::string_view s);

// True when elements nest more than `niveis` levels below `elemento` (the element's
// children are level 1). Stops looking once past the limit, so its cost is bounded by the
// part of the tree it has to see.
bool mais_fundo_que(pugi::xml_node elemento, std::size_t niveis);

// ---- writing ----

// Levels below the root that re-indentation lays out; deeper elements keep the layout
// they came with, so the work and the file stay proportional to what was read.
inline constexpr std::size_t PROFUNDIDADE_DO_RECUO = 32;

// Re-indents the tree: each element on its own line, one tab per level; the white-space
// text of elements that hold elements and the white space after each element are
// replaced; the text of leaf elements is not touched. Only the first
// PROFUNDIDADE_DO_RECUO levels are laid out. `nivel` is the level `raiz` stands at in its
// document (0 for the root element; 1 lays an entry out as a child of the root).
void reindentar(pugi::xml_node raiz, std::size_t nivel = 0);

enum class Declaracao {
    aspas_duplas,  // <?xml version="1.0"?>
    utf8,          // <?xml version='1.0' encoding='utf-8'?>
};

// The declaration line, one newline and the element serialised: UTF-8, non-ASCII as itself,
// standard escaping, empty elements as "<a />", nothing after the closing root tag.
// Characters XML cannot carry are left out, so the result always parses.
std::string serializar(pugi::xml_node raiz, Declaracao declaracao);

// Entries kept as their finished bytes instead of as nodes. A tree costs several times the
// text it holds; a writer that adds thousands of entries that no later step needs as nodes
// lays each one out as a re-indented child of the root and keeps its bytes here. In the
// tree, one empty marker element stands for each run of entries kept one after the other.
// `gravar` writes a marker as its entries (those not removed), each on its own line as
// re-indenting lays children of the root out, so the file is byte for byte what the whole
// tree would have given. Only for trees that are re-indented before they are written (the
// marker's surroundings are laid out then; its entries already are). Markers have a name
// no XML file can hold: written without their entries, the tree would be refused.
//
// The bytes go to a private file without a name in `pasta` (the gamelist's folder), so
// memory does not grow with the entries; where no such file can be made or written, they
// stay in memory.
class Prontas {
public:
    explicit Prontas(fs::path pasta = {});
    ~Prontas();
    Prontas(Prontas&&) noexcept;
    Prontas& operator=(Prontas&&) noexcept;

    // Re-indents `entrada` as a child of the root (level 1) and keeps its serialised form
    // as the next entry: in the run of the marker that is `raiz`'s last child when that run
    // ends with the entry kept last, else under a new marker appended to `raiz`. The marker.
    pugi::xml_node guardar(pugi::xml_node raiz, pugi::xml_node entrada);
    // Whether `no` is a marker.
    static bool e_marcador(pugi::xml_node no);
    // The entries a marker stands for, as [first, end) in the order kept (empty for another
    // node).
    std::pair<std::size_t, std::size_t> entradas(pugi::xml_node marcador) const;
    // Leaves an entry out of what its marker writes.
    void remover(std::size_t entrada);
    // Whether every entry of a marker was removed.
    bool vazio(pugi::xml_node marcador) const;
    // Appends what a marker stands for to `out`, handing `out` to `despejar` (when given)
    // whenever it grows past a block. Raises std::filesystem::filesystem_error when the
    // entries cannot be read back.
    void copiar(std::string& out, pugi::xml_node marcador,
                const std::function<void(std::string&)>& despejar = {}) const;
    // Number of entries kept.
    std::size_t tamanho() const;
    // False when a name in an entry of the marker (not removed) would make the file
    // unreadable.
    bool validas(pugi::xml_node marcador) const;

private:
    struct Dados;
    std::unique_ptr<Dados> d_;
    long indice_da_corrida(pugi::xml_node no) const;
};

// The one-time backup: when the gamelist exists and its backup does not, its bytes are
// copied unchanged into the backup (written aside and moved into place, never over an
// existing backup). True when there was nothing to do or the copy was made.
bool fazer_backup(const fs::path& gamelist);

// The three ways the system writes a gamelist.
enum class Escritor {
    sync,       // double-quoted declaration; backup, and a failed backup stops the write
    reapontar,  // utf-8 declaration; backup, a failed backup is ignored
    reparar,    // utf-8 declaration; no backup
};

// Writes `raiz` as the whole gamelist in the form of `escritor` (the caller re-indents
// first when its rule says so). Refuses, changing nothing, when the file on the disk
// exists and is not well-formed. Creates the folder when missing. Never raises: a failure
// is logged and gives false, and the old file stays whole.
bool gravar(const fs::path& gamelist, pugi::xml_node raiz, Escritor escritor);
// The same for a tree that holds markers of `prontas`: each is written as its entry. The
// file is written as it is serialised, never held whole in memory.
bool gravar(const fs::path& gamelist, pugi::xml_node raiz, Escritor escritor, const Prontas* prontas);

// Deletes the hidden temporary files a killed writer left beside a console's gamelist
// (".gamelist.xml.*.xml", links excepted) last changed more than `idade` ago; a writer
// still at work keeps its file. Never raises; the number deleted.
int apagar_temporarios_velhos(const fs::path& system_dir,
                              std::chrono::seconds idade = std::chrono::hours(1));

// Replaces a file with `bytes` through a temporary file in the same folder (flushed to the
// disk, keeping the old file's permissions). Raises std::filesystem::filesystem_error.
void substituir(const fs::path& destino, std::string_view bytes);

// The one-time backup of a file that belongs to another program: copies `arquivo` to `copia`
// unless something already stands at `copia`. The copy is written to a hidden temporary
// name in the same folder and takes its name only when whole, so a copy cut short (a full
// disk, a size limit) never becomes the backup. Raises std::filesystem::filesystem_error;
// the temporary copy is deleted then.
void copia_unica(const fs::path& arquivo, const fs::path& copia);

}  // namespace tavix::gamelist
