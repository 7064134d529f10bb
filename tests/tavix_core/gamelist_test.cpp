/*
 * Pins down how gamelist XML is read, strictly checked, edited and written back, mostly by
 * comparing exact bytes. Text enters through `analisar` or `ler`, which report a state along with
 * the tree; tests then change pugixml nodes, lay them out with `reindentar`, and write through
 * `serializar`, `gravar` or `sync::save_gamelist`. The file tests also follow the backup, which is
 * made once and then kept, and list the folder to catch leftovers. Later tests cover fuzzed input,
 * writes cut off by a kill or a size limit, very deep trees, reading entry by entry, and entries
 * kept as bytes outside the tree.
 */
#include "tavix_core/gamelist.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavix_core/prateleira.hpp"
#include "tavix_core/sync.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/parada.hpp"

using namespace tavix;
namespace fs = std::filesystem;
using teste::escrever_arquivo;
using teste::ler_arquivo;
using teste::PastaTemporaria;

namespace {

// Parses text that is expected to be valid. The check does not stop the test: on failure the
// unreadable list is still returned, and the XML is printed so the later failures can be
// understood.
gamelist::Lista de_texto(const std::string& xml) {
    auto l = gamelist::analisar(xml);
    EXPECT_TRUE(l.ok()) << xml;
    return l;
}

// Gives a handle into the list's own document, or a null node when there is no "game" child. The
// list must outlive the handle, which is why callers keep it in a named variable.
pugi::xml_node primeira_entrada(const gamelist::Lista& l) { return l.raiz().child("game"); }

// Sorted because directory iteration has no fixed order. Comparing the whole listing makes a stray
// backup or temporary file fail the test as an extra name.
std::vector<std::string> nomes_na_pasta(const fs::path& pasta) {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(pasta)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
}

}  // namespace

// The text of the first `hidden` child decides: it is trimmed, compared with "true" without regard
// to case, and must match in full. So "  TRUE \n" hides the entry, "truex" does not, and a "false"
// followed by a second `hidden` with "true" leaves it visible.
TEST(Gamelist, EntradaOcultaSoComTrueNoPrimeiroHidden) {
    struct Caso {
        const char* entrada;
        bool oculta;
    };
    const std::vector<Caso> casos = {
        {"<game><hidden>true</hidden></game>", true},
        {"<game><hidden>  TRUE \n</hidden></game>", true},
        {"<game><hidden>\xC2\xA0True\t</hidden></game>", true},  // no-break space trims too
        {"<game><hidden>false</hidden></game>", false},
        {"<game><hidden></hidden></game>", false},
        {"<game><hidden /></game>", false},
        {"<game><name>x</name></game>", false},
        {"<game><hidden>truex</hidden></game>", false},
        {"<game><hidden>false</hidden><hidden>true</hidden></game>", false},
    };
    for (const auto& c : casos) {
        auto l = de_texto(std::string("<gameList>") + c.entrada + "</gameList>");
        EXPECT_EQ(gamelist::oculta(primeira_entrada(l)), c.oculta) << c.entrada;
    }
}

// Leading "./" steps are removed as often as they occur, with backslashes taken as slashes:
// ".\\./Jogo.iso" becomes "././Jogo.iso" and then "Jogo.iso". A dot that belongs to the name
// stays, as do "../" and absolute paths.
TEST(Gamelist, FormaRelativaDoCaminho) {
    struct Caso {
        const char* caminho;
        const char* relativo;
    };
    const std::vector<Caso> casos = {
        {"./Jogo/disco.iso", "Jogo/disco.iso"},
        {".\\Jogo\\disco.iso", "Jogo/disco.iso"},
        {"././Jogo.iso", "Jogo.iso"},
        {".\\./Jogo.iso", "Jogo.iso"},
        {".jogo.iso", ".jogo.iso"},
        {"./.jogo.iso", ".jogo.iso"},
        {"../fora.iso", "../fora.iso"},
        {"Jogo.iso", "Jogo.iso"},
        {"", ""},
        {"/abs/Jogo.iso", "/abs/Jogo.iso"},
    };
    for (const auto& c : casos) EXPECT_EQ(gamelist::forma_relativa(c.caminho), c.relativo) << c.caminho;

    PastaTemporaria pasta;
    // A file whose name really begins with a dot: stripping dots and slashes as loose characters
    // would look for "jogo.iso" and miss it.
    escrever_arquivo(pasta.caminho() / ".jogo.iso", "x");
    EXPECT_TRUE(fs::exists(gamelist::resolver(pasta, "./.jogo.iso")));
    EXPECT_TRUE(fs::exists(gamelist::resolver(pasta, ".\\.jogo.iso")));
    // An absolute path is not joined to the folder; it comes back as it is.
    EXPECT_EQ(gamelist::resolver(pasta, "/abs/Jogo.iso"), fs::path("/abs/Jogo.iso"));
    // The opposite direction: a file inside the folder is written with slashes and a leading "./".
    EXPECT_EQ(gamelist::texto_do_caminho(pasta, pasta.caminho() / "Jogo" / "a.iso"), "./Jogo/a.iso");
}

// The mark counts only at the start of the name, in any letter case. The second entry has it at
// the end and the third has no name, so both are games.
TEST(Gamelist, NomesNaoJogoEFormaEspremida) {
    auto l = de_texto(
        "<gameList><game><name>zzz(NotGame) Ferramenta</name></game>"
        "<game><name>Jogo ZZZ(NOTGAME)</name></game><game /></gameList>");
    auto g = l.raiz().children("game").begin();
    EXPECT_TRUE(gamelist::nao_e_jogo(*g++));
    EXPECT_FALSE(gamelist::nao_e_jogo(*g++));
    EXPECT_FALSE(gamelist::nao_e_jogo(*g));

    // Letters and digits are kept and lowercased, and spaces and punctuation vanish, so titles
    // that differ only in those compare equal. This holds beyond ASCII: "É" becomes "é", "Ⅶ"
    // becomes "ⅶ", and the Japanese middle dot is dropped.
    EXPECT_EQ(gamelist::squash("Jogo: A Volta! (Disc 1)"), "jogoavoltadisc1");
    EXPECT_EQ(gamelist::squash("Pokémon ÉDITION"), "pokémonédition");
    EXPECT_EQ(gamelist::squash("ファイナル・ファンタジー Ⅶ"), "ファイナルファンタジーⅶ");
    // A name made of punctuation alone squashes to an empty string, so two such names would look
    // the same to a caller comparing the results.
    EXPECT_EQ(gamelist::squash(" - _ ."), "");
}

// pugixml alone takes several of these; none of them may ever be rewritten.
TEST(Gamelist, ChecagemEstritaDeXml) {
    struct Caso {
        const char* nome;
        std::string xml;
        bool valido;
    };
    // The declared encoding decides how bytes are judged: 0xE9 alone is a valid letter under
    // ISO-8859-1, in either letter case, but a lone 0xC3 or a cut sequence is refused as UTF-8.
    // US-ASCII is taken too, while windows-1252 and a UTF-16 label on 8-bit bytes are refused. So
    // is a document that uses an entity it declares itself, though a plain document type passes.
    const std::vector<Caso> casos = {
        {"simples", "<gameList><game><path>./a.iso</path></game></gameList>", true},
        {"entidades e referencias", "<a>&amp;&lt;&gt;&quot;&apos;&#233;&#x1F600;</a>", true},
        {"doctype sem entidades", "<!DOCTYPE gameList><gameList/>", true},
        {"latin-1 declarado", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", true},
        {"entidade indefinida", "<a>&nbsp;</a>", false},
        {"& solto", "<a>Tom & Jerry</a>", false},
        {"& solto em atributo", "<a b=\"x&y\"/>", false},
        {"UTF-8 invalido", "<a>\xC3\x28</a>", false},
        {"UTF-8 truncado", "<a>\xE2\x82</a>", false},
        {"caractere de controle", "<a>\x01</a>", false},
        {"referencia a caractere invalido", "<a>&#0;</a>", false},
        {"referencia a caractere de controle", "<a>&#x1B;</a>", false},
        {"duas raizes", "<a/><b/>", false},
        {"texto depois da raiz", "<a/>x", false},
        {"tags trocadas", "<a><b></a></b>", false},
        {"atributo repetido", "<a x=\"1\" x=\"2\"/>", false},
        {"< em atributo", "<a x=\"<\"/>", false},
        {"-- em comentario", "<a><!-- a -- b --></a>", false},
        {"entidade declarada no documento", "<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>", false},
        {"versao invalida", "<?xml version=\"en0\" encoding=\"ISO-8859-1\"?><a/>", false},
        {"versao 2.0", "<?xml version=\"2.0\"?><a/>", false},
        {"latin-1 em minusculas", "<?xml version='1.0' encoding='iso-8859-1'?><a>\xE9</a>", true},
        {"latin-1 com nome que UTF-8 nao aceita", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a\xB5/>", false},
        {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\x80</a>", false},
        {"UTF-16 declarado em bytes de 8 bits", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false},
        {"US-ASCII", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>b</a>", true},
        {"vazio", "", false},
        {"cortado no meio", "<gameList><game><path>./a", false},
    };
    for (const auto& c : casos) {
        // The yes-or-no check and the parser must agree on each document; a refusal shows up as
        // `ilegivel`, the state that makes writers leave a file alone.
        EXPECT_EQ(gamelist::bem_formado(c.xml), c.valido) << c.nome;
        EXPECT_EQ(gamelist::analisar(c.xml).estado,
                  c.valido ? gamelist::Estado::ok : gamelist::Estado::ilegivel)
            << c.nome;
    }
}

// The quick scan that spares the common gamelist a second parse: near misses of each
// rule it checks are refused exactly as expat refuses them, and the plain forms are proven
// by the scan alone.
TEST(Gamelist, ChecagemRapidaRecusaOQueOExpatRecusa) {
    // `valido` is the final verdict and `rapida` says whether the scan settles it alone. Valid but
    // not quick means the document is handed on to expat; quick but not valid must not occur, as
    // it would let a bad document through.
    struct Caso {
        std::string xml;
        bool valido;
        bool rapida;  // proven without expat
    };
    // The first group is proven by the scan. The next is valid but uses forms the scan leaves to
    // expat, such as a document type, a processing instruction, a colon or a non-ASCII letter in a
    // name. The rest break one rule each. The case with a zero byte gives its length, 3 + 1 + 4 =
    // 8, since the string would otherwise end at that byte.
    const std::vector<Caso> casos = {
        {"<?xml version=\"1.0\"?>\n<gameList>\n\t<game id=\"1\" source='x'>\n\t\t<path>./a.zip</path>\n"
         "\t\t<name>A &amp; B &lt;C&gt; &quot;&apos; &#233;&#xE9;&#x1F600; \xC3\xA7\xF0\x9F\x98\x80</name>\n"
         "\t\t<desc><![CDATA[ <&> ]] ]>]]>x</desc>\n\t\t<a b=\"&#10;>]]>\t\"/>\n\t</game>\n</gameList>\n",
         true, true},
        {"\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8' standalone='yes' ?><a/>", true, true},
        {"<?xml version = \"1.0\"\n encoding = \"UTF-8\"?>\r\n<!-- c --><a><!---->x<!-- - --></a> <!-- fim -->\n", true, true},
        {"<a\n b = \"1\"\tc='2' ></a\n>", true, true},
        {"<a>\x7F\xC2\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBD</a>", true, true},
        // left to expat, which takes them
        {"<!DOCTYPE a><a/>", true, false},
        {"<a><?pi x?></a>", true, false},
        {"<x:a xmlns:x=\"u\"/>", true, false},
        {"<\xC3\xA9/>", true, false},
        {"<a>&#x10FFFF;</a>", true, true},
        // refused
        {"<a>]]></a>", false, false},
        {"<a><!-- a ---></a>", false, false},
        {"<a><!-- a --!></a>", false, false},
        {"<a><![CDATA[x]]</a>", false, false},
        {"<a>&#x110000;</a>", false, false},
        {"<a>&#xD800;</a>", false, false},
        {"<a>&#xFFFE;</a>", false, false},
        {"<a>&#99999999999999999999;</a>", false, false},
        {"<a>&#;</a>", false, false},
        {"<a>&#x;</a>", false, false},
        {"<a>&#x41</a>", false, false},
        {"<a>&amp</a>", false, false},
        {"<a>&AMP;</a>", false, false},
        {"<a>\xEF\xBF\xBE</a>", false, false},
        {"<a>\xED\xA0\x80</a>", false, false},
        {"<a>\xC0\xAF</a>", false, false},
        {"<a>\xF8\x88\x80\x80\x80</a>", false, false},
        {"<a>\x0B</a>", false, false},
        {std::string("<a>\0</a>", 8), false, false},
        {"<a b=\"1\"c=\"2\"/>", false, false},
        {"<a b=1/>", false, false},
        {"<a b=\"1'/>", false, false},
        {"<a b=\"1\" b='1'/>", false, false},
        {"<a b/>", false, false},
        {"<a b=\"\x01\"/>", false, false},
        {"<a/ >", false, false},
        {"<a></a b>", false, false},
        {"<a></A>", false, false},
        {"<a><b></a>", false, false},
        {"<1a/>", false, false},
        {"<-a/>", false, false},
        {"< a/>", false, false},
        {"<a>", false, false},
        {"<a/></a>", false, false},
        {"x<a/>", false, false},
        {"<a/><!-- c", false, false},
        {"<a/><b/>", false, false},
        {" <?xml version=\"1.0\"?><a/>", false, false},
        {"<?xml version=\"1.0\"encoding=\"UTF-8\"?><a/>", false, false},
        {"<?xml version=\"1.0\" standalone=\"yes\" encoding=\"UTF-8\"?><a/>", false, false},
        {"<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", false, false},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" x=\"1\"?><a/>", false, false},
        {"<?xml encoding=\"UTF-8\"?><a/>", false, false},
        {"<?xml version=\"1.0\"><a/>", false, false},
        {"<a/><?xml version=\"1.0\"?>", false, false},
        {"<!-- x --", false, false},
        {"", false, false},
    };
    for (const auto& c : casos) {
        // Four views of one document: expat alone, the combined check, the scan alone and the
        // parser. The scan is compared with its own column because its refusal means "not proven",
        // not "invalid".
        EXPECT_EQ(gamelist::detail::expat_aceita_utf8(c.xml), c.valido) << c.xml;
        EXPECT_EQ(gamelist::bem_formado(c.xml), c.valido) << c.xml;
        EXPECT_EQ(gamelist::detail::prova_rapida(c.xml), c.rapida) << c.xml;
        EXPECT_EQ(gamelist::analisar(c.xml).estado, c.valido ? gamelist::Estado::ok : gamelist::Estado::ilegivel)
            << c.xml;
    }
}

// Mutations of documents near the scan's limits: the scan never proves one that expat
// refuses, and it proves most of those expat takes.
TEST(Gamelist, ChecagemRapidaNuncaAceitaOQueOExpatRecusa) {
    // One seed looks like a real gamelist and one is compact, so that random edits often land on
    // markup, where the rules are, and not just in plain text.
    const std::vector<std::string> sementes = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gameList>\n\t<game id=\"1\" b='2'>\n"
        "\t\t<path>./A.zip</path>\n\t\t<name>A &amp; B &#233; \xC3\xA7</name>\n\t\t<!-- nota -->\n"
        "\t\t<desc><![CDATA[x <y> ]]>&#x1F600;</desc>\n\t\t<e/>\n\t</game>\n</gameList>\n<!-- fim -->\n",
        "<a x=\"1\" y='&lt;&gt;'><b>t</b><c/>&quot;\xF0\x9F\x98\x80</a>",
    };
    // Fragments that tend to break or barely keep a rule: halves of delimiters, incomplete or
    // forbidden UTF-8, references on both sides of the permitted ranges, and pieces of a
    // declaration.
    const std::vector<std::string> pecas = {
        "<", ">", "/", "&", ";", "#", "x", "]]>", "]]", "--", "-", "<!--", "-->", "<![CDATA[", "\"", "'", "=",
        " ", "\t", "\r", "\n", "\x01", "\x7F", "\xC3", "\xA9", "\xEF\xBF\xBE", "\xED\xA0\x80", "\xF4\x90\x80\x80",
        "&#0;", "&#x10FFFF;", "&#xD7FF;", "&#xE000;", "&apos;", "&amp", ":", "_", ".", "1", "a", "A", "?>", "<?xml ",
        "version=\"1.0\"", " encoding=\"UTF-8\"", " standalone=\"no\"", "<a>", "</a>", "<b/>", "<!DOCTYPE a>"};
    // A fixed seed makes each run produce the same documents, so a failure can be repeated.
    std::uint32_t estado = 2024;
    // Linear congruential step; unsigned arithmetic wraps at 32 bits by definition. The low 8 bits
    // are shifted out because they repeat with short periods in such a generator. `n` must not be
    // zero, which is why callers pass a fixed number, the size of a filled list, or a length plus
    // one.
    auto aleatorio = [&](std::uint32_t n) {
        estado = estado * 1664525u + 1013904223u;
        return (estado >> 8) % n;
    };
    int provados = 0, aceitos = 0;
    for (int i = 0; i < 40000; ++i) {
        std::string xml = sementes[aleatorio(static_cast<std::uint32_t>(sementes.size()))];
        const int mudancas = 1 + static_cast<int>(aleatorio(3));
        for (int m = 0; m < mudancas; ++m) {
            // The position may equal the length, so an insertion can also append. Overwriting and
            // erasing need an existing byte and therefore test `pos` first.
            const std::size_t pos = aleatorio(static_cast<std::uint32_t>(xml.size() + 1));
            // Two of the four outcomes insert a fragment, one overwrites a byte with any value,
            // zero included, and one erases 1 to 4 bytes, fewer at the end of the text.
            switch (aleatorio(4)) {
                case 0:
                case 1: xml.insert(pos, pecas[aleatorio(static_cast<std::uint32_t>(pecas.size()))]); break;
                case 2: if (pos < xml.size()) xml[pos] = static_cast<char>(aleatorio(256)); break;
                default: if (pos < xml.size()) xml.erase(pos, 1 + aleatorio(4)); break;
            }
        }
        const bool expat = gamelist::detail::expat_aceita_utf8(xml);
        const bool rapida = gamelist::detail::prova_rapida(xml);
        // Reads as "proven implies accepted". The reverse is allowed, because the scan may pass a
        // valid document on to expat; it only costs time.
        ASSERT_TRUE(expat || !rapida) << xml;
        provados += rapida;
        aceitos += expat;
    }
    // Both verdicts occur often enough for the comparison to mean something.
    EXPECT_GT(aceitos, 2000);
    // The scan must prove more than 80% of what expat takes: with 2500 accepted, over 2000.
    // Without this floor, a scan that proved nothing would pass the assertion in the loop.
    // Multiplying before dividing keeps the integer division from rounding the share down to zero.
    EXPECT_GT(provados, aceitos * 8 / 10) << provados << " de " << aceitos;
}

// Another declared encoding is read as such and written back as UTF-8.
TEST(Gamelist, GamelistEmLatin1EscritaEmUtf8) {
    auto l = de_texto("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<gameList><game><name>A\xE7\xE3o</name></game></gameList>");
    // The single bytes E7 and E3 come out as the pairs C3 A7 and C3 A3. The new declaration names
    // no encoding, which in XML means UTF-8, so leaving the old bytes in place would make the file
    // unreadable.
    EXPECT_EQ(gamelist::serializar(l.raiz(), gamelist::Declaracao::aspas_duplas),
              "<?xml version=\"1.0\"?>\n<gameList><game><name>A\xC3\xA7\xC3\xA3o</name></game></gameList>");
}

// Walks one path through four states: nothing there, a cut document, a directory, and a good file.
// Keeping them apart matters because a missing gamelist may be created, while one that exists but
// does not parse must not be replaced.
TEST(Gamelist, LeituraDistingueAusenteIlegivelEInacessivel) {
    PastaTemporaria pasta;
    const fs::path g = gamelist::caminho(pasta);
    EXPECT_EQ(g.filename(), "gamelist.xml");
    EXPECT_EQ(gamelist::ler(g).estado, gamelist::Estado::ausente);
    escrever_arquivo(g, "<gameList><game>");
    EXPECT_EQ(gamelist::ler(g).estado, gamelist::Estado::ilegivel);
    fs::remove(g);
    // A directory under the file's name exists but has no content to read, so the result is
    // neither `ausente` nor `ilegivel`.
    fs::create_directory(g);
    EXPECT_EQ(gamelist::ler(g).estado, gamelist::Estado::inacessivel);
    fs::remove(g);
    escrever_arquivo(g, "<gameList><game><name>A</name></game></gameList>");
    auto l = gamelist::ler(g);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(gamelist::texto_do_filho(primeira_entrada(l), "name"), "A");
}

// Each writer's exact bytes: declaration, indentation, escaping, empty elements, what is
// dropped (comments, processing instructions, document type) and what becomes plain text
// (CDATA, references).
TEST(Gamelist, FormasDeEscritaExatas) {
    // One input holding each construct the writers treat specially; the two trees below are what
    // must remain of it. In both, `&#48;.5` turns into "0.5" since 48 is the code of the digit
    // zero, the CDATA text is escaped, and the empty `image` pair shrinks to one tag.
    const std::string original =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE gameList>\n"
        "<!-- feito pelo EmulationStation -->\n"
        "<gameList>\n"
        "  <?es algo?>\n"
        "  <game id=\"1\" source=\"a&amp;b &quot;c&quot;\">\n"
        "    <path>./Ação &amp; Aventura.iso</path>\n"
        "    <name><![CDATA[Ação <Especial>]]></name>\n"
        "    <!-- nota -->\n"
        "    <desc>  linha um\n  linha dois  </desc>\n"
        "    <image></image>\n"
        "    <rating>&#48;.5</rating>\n"
        "  </game>\n"
        "  <folder><path>./x</path></folder>\n"
        "</gameList>\n";

    // After `reindentar` each level has one tab, and the one-line `folder` is spread out. The line
    // break and the spaces inside `desc` are content, not layout, and must survive.
    const std::string arvore_reindentada =
        "<gameList>\n"
        "\t<game id=\"1\" source=\"a&amp;b &quot;c&quot;\">\n"
        "\t\t<path>./Ação &amp; Aventura.iso</path>\n"
        "\t\t<name>Ação &lt;Especial&gt;</name>\n"
        "\t\t<desc>  linha um\n  linha dois  </desc>\n"
        "\t\t<image />\n"
        "\t\t<rating>0.5</rating>\n"
        "\t</game>\n"
        "\t<folder>\n"
        "\t\t<path>./x</path>\n"
        "\t</folder>\n"
        "</gameList>";
    // Without `reindentar` the spacing is kept as read. A removed comment or instruction leaves
    // the whitespace from both of its sides, hence the lines that hold only spaces.
    const std::string arvore_como_lida =
        "<gameList>\n"
        "  \n"
        "  <game id=\"1\" source=\"a&amp;b &quot;c&quot;\">\n"
        "    <path>./Ação &amp; Aventura.iso</path>\n"
        "    <name>Ação &lt;Especial&gt;</name>\n"
        "    \n"
        "    <desc>  linha um\n  linha dois  </desc>\n"
        "    <image />\n"
        "    <rating>0.5</rating>\n"
        "  </game>\n"
        "  <folder><path>./x</path></folder>\n"
        "</gameList>";

    // Each writer gets a subfolder of its own, so a backup made by one cannot satisfy or spoil the
    // checks of another.
    PastaTemporaria pasta;
    {  // sync: double-quoted declaration, re-indented by its caller
        const fs::path g = pasta.caminho() / "sync" / "gamelist.xml";
        escrever_arquivo(g, original);
        auto l = gamelist::ler(g);
        ASSERT_TRUE(l.ok());
        // Layout is the caller's task: `save_gamelist` writes the tree with the spacing it is
        // given, so skipping this call would keep the old two-space form.
        gamelist::reindentar(l.raiz());
        ASSERT_TRUE(sync::save_gamelist(g, l.raiz()));
        EXPECT_EQ(ler_arquivo(g), "<?xml version=\"1.0\"?>\n" + arvore_reindentada);
        // The backup is compared with the source bytes, so it still holds the comments and the
        // document type that the rewritten file has lost.
        EXPECT_EQ(ler_arquivo(gamelist::caminho_do_backup(g)), original);
    }
    {  // re-pointing: utf-8 declaration, layout as read
        const fs::path g = pasta.caminho() / "reapontar" / "gamelist.xml";
        escrever_arquivo(g, original);
        auto l = gamelist::ler(g);
        ASSERT_TRUE(l.ok());
        ASSERT_TRUE(gamelist::gravar(g, l.raiz(), gamelist::Escritor::reapontar));
        EXPECT_EQ(ler_arquivo(g), "<?xml version='1.0' encoding='utf-8'?>\n" + arvore_como_lida);
        EXPECT_EQ(ler_arquivo(gamelist::caminho_do_backup(g)), original);
    }
    {  // repair: utf-8 declaration, re-indented, no backup
        const fs::path g = pasta.caminho() / "reparar" / "gamelist.xml";
        escrever_arquivo(g, original);
        auto l = gamelist::ler(g);
        ASSERT_TRUE(l.ok());
        gamelist::reindentar(l.raiz());
        ASSERT_TRUE(gamelist::gravar(g, l.raiz(), gamelist::Escritor::reparar));
        EXPECT_EQ(ler_arquivo(g), "<?xml version='1.0' encoding='utf-8'?>\n" + arvore_reindentada);
        // This writer leaves no copy of the old content, unlike the two above; the folder listing
        // also shows that no temporary file stays behind.
        EXPECT_FALSE(fs::exists(gamelist::caminho_do_backup(g)));
        EXPECT_EQ(nomes_na_pasta(g.parent_path()), std::vector<std::string>{"gamelist.xml"});
    }
}

// Only whitespace between elements may be replaced. "fim" follows the entry as real text, so the
// closing root tag stays on its line and no break is added.
TEST(Gamelist, ReindentarTrocaSoEspacoEAdicoesSemEspacoFicamNaLinha) {
    auto l = de_texto("<gameList><game><path>./a</path></game>fim</gameList>");
    gamelist::reindentar(l.raiz());
    // A tail that holds text is kept as it is.
    EXPECT_EQ(gamelist::serializar(l.raiz(), gamelist::Declaracao::aspas_duplas),
              "<?xml version=\"1.0\"?>\n<gameList>\n\t<game>\n\t\t<path>./a</path>\n\t</game>fim</gameList>");

    // A root without children gets no inner line break, which would turn the single empty tag into
    // a pair.
    auto vazia = gamelist::nova();
    gamelist::reindentar(vazia.raiz());
    EXPECT_EQ(gamelist::serializar(vazia.raiz(), gamelist::Declaracao::utf8),
              "<?xml version='1.0' encoding='utf-8'?>\n<gameList />");

    // Reading and writing again without change gives the same bytes.
    auto l2 = de_texto(gamelist::serializar(l.raiz(), gamelist::Declaracao::aspas_duplas));
    // Laying out an already laid-out tree must change nothing; otherwise each save would alter the
    // file even when its entries are the same.
    gamelist::reindentar(l2.raiz());
    EXPECT_EQ(gamelist::serializar(l2.raiz(), gamelist::Declaracao::aspas_duplas),
              gamelist::serializar(l.raiz(), gamelist::Declaracao::aspas_duplas));
}

TEST(Gamelist, TextoQueXmlNaoCarregaFicaDeFora) {
    auto l = gamelist::nova();
    auto game = l.raiz().append_child("game");
    // The literal is split because a hex escape takes as many hex digits as follow: "\x01b" would
    // be read as the single byte 1B. The same goes for the pieces before "c" and "d".
    game.append_child("name").text().set("a\x01" "b\xFF" "c\xEF\xBF\xBE" "d\te");
    // A raw line break or tab in an attribute is read back as a space, so both have to be written
    // as references to survive. In element text a tab is kept as it is.
    game.append_attribute("x").set_value("l1\nl2\t<\"&");
    const std::string xml = gamelist::serializar(l.raiz(), gamelist::Declaracao::aspas_duplas);
    // Traced through the name: byte 01 and U+FFFE are dropped, the stray byte FF becomes the
    // replacement character U+FFFD, and the tab stays, leaving "ab", U+FFFD, "cd", tab, "e".
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\"?>\n<gameList><game x=\"l1&#10;l2&#9;&lt;&quot;&amp;\">"
              "<name>ab\xEF\xBF\xBD" "cd\te</name></game></gameList>");
    EXPECT_TRUE(gamelist::bem_formado(xml));
}

// A carriage return in text is written as a reference: read back it is the same CR, so a
// second write gives the same bytes (a raw CR would read back as LF).
TEST(Gamelist, RetornoDeCarroNoTextoVoltaIgual) {
    const std::string original =
        "<?xml version=\"1.0\"?>\n<gameList><game a=\"x&#13;y\"><name>Jogo&#13;Dois&#13;&#10;Tres</name></game></gameList>";
    auto l = gamelist::analisar(original);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(gamelist::texto_do_filho(l.raiz().child("game"), "name"), "Jogo\rDois\r\nTres");
    const std::string primeira = gamelist::serializar(l.raiz(), gamelist::Declaracao::aspas_duplas);
    // Only the carriage return becomes a reference; the line feed after it stays raw. A raw pair
    // would be merged into one line feed on reading, and the name would lose a character.
    EXPECT_NE(primeira.find("<name>Jogo&#13;Dois&#13;\nTres</name>"), std::string::npos) << primeira;
    auto de_novo = gamelist::analisar(primeira);
    ASSERT_TRUE(de_novo.ok());
    EXPECT_EQ(gamelist::texto_do_filho(de_novo.raiz().child("game"), "name"), "Jogo\rDois\r\nTres");
    // Comparing the full text also covers the carriage return inside the attribute, which has no
    // check of its own above.
    EXPECT_EQ(gamelist::serializar(de_novo.raiz(), gamelist::Declaracao::aspas_duplas), primeira);
}

// The backup keeps the bytes from before the first save. If the second save refreshed it, the
// user's own file would be replaced by this program's output, and the CRLF line ends and old
// layout would be gone.
TEST(Gamelist, BackupFicaIgualAoOriginalDepoisDeDuasGravacoes) {
    PastaTemporaria pasta;
    const fs::path g = gamelist::caminho(pasta);
    const std::string original =
        "<?xml version=\"1.0\"?>\r\n<gameList>\r\n  <game><path>./a.iso</path></game>\r\n</gameList>\r\n";
    escrever_arquivo(g, original);
    ::chmod(g.c_str(), 0664);

    // Each round reads the file again, so the second starts from what the first wrote.
    for (const char* nome : {"Primeira", "Segunda"}) {
        auto l = gamelist::ler(g);
        ASSERT_TRUE(l.ok());
        primeira_entrada(l).append_child("name").text().set(nome);
        gamelist::reindentar(l.raiz());
        ASSERT_TRUE(sync::save_gamelist(g, l.raiz()));
    }
    EXPECT_EQ(ler_arquivo(gamelist::caminho_do_backup(g)), original);
    // Both names in one entry prove that the second save was built on the first and did not start
    // from the original.
    EXPECT_NE(ler_arquivo(g).find("<name>Primeira</name>\n\t\t<name>Segunda</name>"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(g.c_str(), &st), 0);
    // The new content arrives under a temporary name and then takes over the old one, so the
    // permissions have to be carried across; group write would otherwise depend on how the new
    // file was created.
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_EQ(nomes_na_pasta(pasta),
              (std::vector<std::string>{"gamelist.xml", "gamelist.xml.tavix-bak"}));
}

// With no earlier file there is nothing to back up, and the two missing parent folders are made on
// the way. Once a file exists, the next save copies it first.
TEST(Gamelist, ArquivoNovoNaoGeraBackupEAPastaECriada) {
    PastaTemporaria pasta;
    const fs::path g = pasta.caminho() / "roms" / "snes" / "gamelist.xml";
    auto l = gamelist::nova();
    ASSERT_TRUE(sync::save_gamelist(g, l.raiz()));
    EXPECT_EQ(ler_arquivo(g), "<?xml version=\"1.0\"?>\n<gameList />");
    EXPECT_FALSE(fs::exists(gamelist::caminho_do_backup(g)));
    // The next write backs up the file as this system first wrote it.
    l.raiz().append_child("game");
    ASSERT_TRUE(sync::save_gamelist(g, l.raiz()));
    EXPECT_EQ(ler_arquivo(gamelist::caminho_do_backup(g)), "<?xml version=\"1.0\"?>\n<gameList />");
}

// The tree to be written is valid here; what blocks the write is the file already on disk. Each
// writer therefore has to check the existing file before replacing it, since overwriting one that
// cannot be parsed would lose entries nobody has read.
TEST(Gamelist, ArquivoQueNaoAnalisaFicaIntactoPorTodosOsEscritores) {
    const std::vector<std::string> quebrados = {
        "<gameList><game><path>./a.iso</path></game>",  // cut short
        "<gameList><game><name>Tom & Jerry</name></game></gameList>",
        "<gameList><game><name>&eacute;</name></game></gameList>",
        "<gameList><game><name>\xC3</name></game></gameList>",
    };
    for (const auto& bytes : quebrados) {
        PastaTemporaria pasta;
        const fs::path g = gamelist::caminho(pasta);
        escrever_arquivo(g, bytes);
        // The time stamp is kept to notice a rewrite that happens to put the same bytes back.
        const auto antes = fs::last_write_time(g);
        EXPECT_EQ(gamelist::ler(g).estado, gamelist::Estado::ilegivel) << bytes;

        auto nova = gamelist::nova();
        nova.raiz().append_child("game").append_child("path").text().set("./b.iso");
        EXPECT_FALSE(sync::save_gamelist(g, nova.raiz())) << bytes;
        EXPECT_FALSE(gamelist::gravar(g, nova.raiz(), gamelist::Escritor::reapontar)) << bytes;
        EXPECT_FALSE(gamelist::gravar(g, nova.raiz(), gamelist::Escritor::reparar)) << bytes;
        EXPECT_EQ(ler_arquivo(g), bytes);
        EXPECT_EQ(fs::last_write_time(g), antes);
        // The refusal comes before any backup is made, so the broken file is still alone in its
        // folder.
        EXPECT_EQ(nomes_na_pasta(pasta), std::vector<std::string>{"gamelist.xml"}) << bytes;
    }
}

// The backup name is longer than the file system allows while the gamelist's own temporary
// name still fits: the common writer stops, the re-pointing writer goes on.
TEST(Gamelist, FalhaNoBackupParaSoOEscritorComum) {
    PastaTemporaria pasta;
    // The name has 236 + 4 = 240 bytes, near the 255-byte limit usual for one name on Linux file
    // systems. Changing the length of a backup or temporary suffix can change which write fails,
    // so this number has to follow such a change.
    const fs::path g = pasta.caminho() / (std::string(236, 'g') + ".xml");
    const std::string original = "<gameList><game /></gameList>";
    escrever_arquivo(g, original);
    auto l = gamelist::ler(g);
    ASSERT_TRUE(l.ok());
    primeira_entrada(l).append_child("name").text().set("N");

    // For the common writer the backup is a condition: if it cannot be made, the call returns
    // false and the old bytes stay.
    EXPECT_FALSE(sync::save_gamelist(g, l.raiz()));
    EXPECT_EQ(ler_arquivo(g), original);
    EXPECT_TRUE(gamelist::gravar(g, l.raiz(), gamelist::Escritor::reapontar));
    EXPECT_EQ(ler_arquivo(g), "<?xml version='1.0' encoding='utf-8'?>\n<gameList><game><name>N</name></game></gameList>");
    // Neither a backup nor a partly made temporary file remains, although one write failed and the
    // other succeeded.
    EXPECT_EQ(nomes_na_pasta(pasta), std::vector<std::string>{g.filename().string()});
}

// A write that fails half-way (here: the file size limit) leaves the old gamelist whole.
TEST(Gamelist, GravacaoQueFalhaNaoDeixaArquivoTruncado) {
    PastaTemporaria pasta;
    const fs::path g = gamelist::caminho(pasta);
    const std::string original = "<gameList><game><name>Velho</name></game></gameList>";
    escrever_arquivo(g, original);
    // With the backup already in place, the large new gamelist is the data that meets the limit,
    // and the final listing is known in advance.
    escrever_arquivo(gamelist::caminho_do_backup(g), original);

    auto l = gamelist::ler(g);
    ASSERT_TRUE(l.ok());
    // Each entry takes at least 32 bytes as text, so 2000 of them come to 64,000 or more, far past
    // the 4096 allowed below.
    for (int i = 0; i < 2000; ++i) {
        l.raiz().append_child("game").append_child("name").text().set(("Jogo " + std::to_string(i)).c_str());
    }
    struct rlimit antigo {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &antigo), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    // Crossing the limit raises SIGXFSZ, which ends the process by default; with the signal
    // ignored, the write returns an error that the code can handle. Only the soft limit is
    // lowered, so the test can raise it again without privileges.
    struct rlimit limite = antigo;
    limite.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limite), 0);
    // The result is stored and checked after the limit is restored, so that a failure message or
    // another file written by the test cannot run into the limit itself.
    const bool ok = sync::save_gamelist(g, l.raiz());
    ::setrlimit(RLIMIT_FSIZE, &antigo);

    EXPECT_FALSE(ok);
    EXPECT_EQ(ler_arquivo(g), original);
    EXPECT_EQ(nomes_na_pasta(pasta),
              (std::vector<std::string>{"gamelist.xml", "gamelist.xml.tavix-bak"}));
}

// The write run by the kill test below in a child process (DISABLED_ keeps it out of the
// normal run): one entry added to the gamelist the parent made.
TEST(DISABLED_GravacaoNoFilho, Grava) {
    const char* caminho = std::getenv("TAVIX_GAMELIST_TESTE");
    // The variable is set by the parent test; if this case is started by hand without it, there is
    // no file to work on.
    if (!caminho) GTEST_SKIP();
    auto l = gamelist::ler(caminho);
    ASSERT_TRUE(l.ok());
    l.raiz().append_child("game").append_child("path").text().set("./novo.iso");
    gamelist::reindentar(l.raiz());
    ASSERT_TRUE(sync::save_gamelist(caminho, l.raiz()));
}

// Stopped dead at each rename or delete of a write, the gamelist is the old file or the new
// one, whole, and never the new one without the backup of the old; the next write finishes
// the job and the leftovers go with the sweep of old temporary files.
TEST(Gamelist, GravacaoParadaEmCadaPassoGuardaOArquivoEOBackup) {
    PastaTemporaria pasta;
    const fs::path g = gamelist::caminho(pasta);
    const fs::path bak = gamelist::caminho_do_backup(g);
    std::string original = "<?xml version=\"1.0\"?>\n<gameList>\n";
    // Written exactly as `reindentar` lays it out, so the child's save changes nothing but the
    // added entry and the expected result can be made by splicing text.
    for (int i = 0; i < 3000; ++i) original += "\t<game>\n\t\t<path>./" + std::to_string(i) + ".iso</path>\n\t</game>\n";
    original += "</gameList>";
    // "</gameList>" has 11 characters; cutting them off opens the root so that the new entry can
    // be put in before it is closed again.
    const std::string novo = original.substr(0, original.size() - 11) +
                             "\t<game>\n\t\t<path>./novo.iso</path>\n\t</game>\n</gameList>";

    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_GravacaoNoFilho.Grava");
    filho.ambiente = paths::clean_env();
    // Set after the whole environment has been assigned, as that assignment would discard it.
    filho.ambiente["TAVIX_GAMELIST_TESTE"] = g.string();
    filho.pasta = pasta.caminho();
    // Empties the folder and restores the old gamelist, so that a backup or leftover from one stop
    // cannot affect the next. The folder holds plain files only; a filled directory would make the
    // removal throw.
    auto preparar = [&] {
        for (const auto& e : fs::directory_iterator(pasta.caminho())) fs::remove(e.path());
        escrever_arquivo(g, original);
    };
    preparar();
    // A full run without a stop, which gives the number of steps to try. The checks after it make
    // sure the child really wrote; a skipped or failed child would leave the loop testing nothing.
    const long passos = teste::parada::contar(filho);
    ASSERT_EQ(ler_arquivo(g), novo);
    ASSERT_EQ(ler_arquivo(bak), original);
    ASSERT_GE(passos, 2);  // the backup's temporary name goes, the new file takes its name
    for (long n = 1; n <= passos; ++n) {
        SCOPED_TRACE("parada na operação " + std::to_string(n) + " de " + std::to_string(passos));
        preparar();
        // The process ends by SIGKILL, so no destructor or handler can tidy up and the folder
        // shows exactly what was on disk at that step.
        EXPECT_EQ(teste::parada::parar_em(filho, n).sinal, SIGKILL);
        const std::string agora = ler_arquivo(g);
        EXPECT_TRUE(agora == original || agora == novo);
        // With the new gamelist in place the backup must exist and be complete. While the old one
        // is still there the backup may be absent, but if it has its final name it must already be
        // whole.
        if (agora == novo || fs::exists(bak)) {
            EXPECT_EQ(ler_arquivo(bak), original);
        }
        // The next write, run in full, then the sweep.
        auto l = gamelist::ler(g);
        ASSERT_TRUE(l.ok());
        // When the stop came after the new file took its name, the entry is already in it; adding
        // it again would list the game twice.
        if (agora == original) l.raiz().append_child("game").append_child("path").text().set("./novo.iso");
        gamelist::reindentar(l.raiz());
        ASSERT_TRUE(sync::save_gamelist(g, l.raiz()));
        // An age of zero makes leftovers from a moment ago count as old, so the test need not
        // wait.
        gamelist::apagar_temporarios_velhos(pasta, std::chrono::seconds(0));
        EXPECT_EQ(ler_arquivo(g), novo);
        EXPECT_EQ(ler_arquivo(bak), original);
        EXPECT_EQ(nomes_na_pasta(pasta), (std::vector<std::string>{"gamelist.xml", "gamelist.xml.tavix-bak"}));
    }
}

// Play count, favourite, last played and hidden go, while path and name stay. Each tag takes the
// whitespace before it along, so no blank lines remain, and since the last child is among them,
// the closing tag keeps its own shorter indent.
TEST(Gamelist, TagsDoUsuarioSaemComOEspacoQueAsPrecede) {
    auto l = de_texto(
        "<gameList>\n\t<game>\n\t\t<path>./a</path>\n\t\t<playcount>3</playcount>\n"
        "\t\t<name>A</name>\n\t\t<favorite>true</favorite>\n\t\t<lastplayed>x</lastplayed>\n"
        "\t\t<hidden>true</hidden>\n\t</game>\n</gameList>");
    gamelist::remover_tags_do_usuario(primeira_entrada(l));
    EXPECT_EQ(gamelist::serializar(l.raiz(), gamelist::Declaracao::utf8),
              "<?xml version='1.0' encoding='utf-8'?>\n"
              "<gameList>\n\t<game>\n\t\t<path>./a</path>\n\t\t<name>A</name>\n\t</game>\n</gameList>");
}

TEST(MarcasDoGamelist, MarcaEntradasMortasDentroDePastasDeJogo) {
    PastaTemporaria pasta;
    escrever_arquivo(pasta.caminho() / "Vivo" / "default.xbe", "x");
    auto l = de_texto(
        "<gameList>"
        "<game><path>./Morto/default.xbe</path><hidden>false</hidden></game>"
        "<game><path>.\\Outro\\default.xbe</path><name>Outro</name></game>"
        "<game><path>./Vivo/default.xbe</path></game>"
        "<game><path>./raiz-que-falta.iso</path></game>"
        "<game><path>./Escondido/x.xbe</path><hidden> TRUE </hidden></game>"
        "<game><path></path></game>"
        "<game><name>sem caminho</name></game>"
        "</gameList>");
    // Two entries are marked: their files sit in a subfolder and are missing. In the first, the
    // existing `hidden` text changes from "false" to "true"; the second gets a new tag, and its
    // backslash path is not rewritten. A file that exists, one missing directly in the root, an
    // entry already hidden, and an empty or absent path are left as they are.
    EXPECT_EQ(prateleira::marcar_entradas_mortas(l.raiz(), pasta), 2);
    EXPECT_EQ(gamelist::serializar(l.raiz(), gamelist::Declaracao::utf8),
              "<?xml version='1.0' encoding='utf-8'?>\n<gameList>"
              "<game><path>./Morto/default.xbe</path><hidden>true</hidden></game>"
              "<game><path>.\\Outro\\default.xbe</path><name>Outro</name><hidden>true</hidden></game>"
              "<game><path>./Vivo/default.xbe</path></game>"
              "<game><path>./raiz-que-falta.iso</path></game>"
              "<game><path>./Escondido/x.xbe</path><hidden> TRUE </hidden></game>"
              "<game><path /></game>"
              "<game><name>sem caminho</name></game>"
              "</gameList>");
    // A second pass finds those entries hidden and skips them, so the count covers only what
    // changed in that call.
    EXPECT_EQ(prateleira::marcar_entradas_mortas(l.raiz(), pasta), 0);
}

TEST(MarcasDoGamelist, MostrarNoGamelistTiraAMarcaEOStub) {
    auto l = de_texto(
        "<gameList>\n"
        "\t<game>\n\t\t<name>Jogo (stub)</name>\n\t\t<hidden>True</hidden>\n\t\t<hidden>true</hidden>\n\t</game>\n"
        "\t<game>\n\t\t<name>Outro (stub) </name>\n\t\t<hidden>true</hidden>\n\t</game>\n"
        "\t<game>\n\t\t<name>Visivel (stub)</name>\n\t\t<hidden>false</hidden>\n\t</game>\n"
        "</gameList>");
    // The handles are taken before any change; the edits happen inside the entries and leave these
    // three nodes in place.
    auto it = l.raiz().children("game").begin();
    pugi::xml_node a = *it++, b = *it++, c = *it;

    EXPECT_TRUE(prateleira::mostrar_no_gamelist(a));
    EXPECT_EQ(gamelist::texto_do_filho(a, "name"), "Jogo");
    // Only the first mark goes; the second one hides it again.
    EXPECT_TRUE(gamelist::oculta(a));

    EXPECT_TRUE(prateleira::mostrar_no_gamelist(b));
    // The trailing space means the name does not end in " (stub)", so it is left untouched,
    // although the hidden mark is still removed.
    EXPECT_EQ(gamelist::texto_do_filho(b, "name"), "Outro (stub) ");
    EXPECT_FALSE(gamelist::oculta(b));

    const std::string antes = gamelist::serializar(l.raiz(), gamelist::Declaracao::utf8);
    // An entry that is not hidden is not edited at all: the call returns false and even the
    // "(stub)" in its name stays.
    EXPECT_FALSE(prateleira::mostrar_no_gamelist(c));
    EXPECT_EQ(gamelist::serializar(l.raiz(), gamelist::Declaracao::utf8), antes);
    EXPECT_NE(antes.find("\t<game>\n\t\t<name>Outro (stub) </name>\n\t</game>\n"), std::string::npos);
}

// Whatever was read can be written back in a form the strict check accepts: arbitrary
// mutations of a small gamelist (random bytes, the bytes of other encodings, markup) are
// read; each that reads is re-indented, written and must check as well-formed again.
TEST(Gamelist, IdaEVoltaDeEntradaArbitrariaPassaNaChecagem) {
    const std::vector<std::string> sementes = {
        "<?xml version=\"1.0\"?>\n<gameList>\n\t<game id=\"1\">\n\t\t<path>./A.zip</path>\n"
        "\t\t<name>A &amp; B</name>\n\t</game>\n</gameList>\n",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><gameList><game><name>\xC1gua \xB5 \xAA</name>"
        "<x\xE9 a=\"\xBA\"/></game></gameList>",
        "<gameList><game><desc><![CDATA[]]> <&>]]></desc><y>\xEF\xBF\xBD\xF0\x9F\x98\x80</y></game></gameList>",
    };
    // Single bytes that are letters in Latin-1 but broken UTF-8, forbidden characters and loose
    // markup. Added to the Latin-1 seed, many of these still form a document that reads, which
    // exercises the conversion on writing.
    const std::vector<std::string> pecas = {"\xB5", "\xAA", "\xBA", "\xFF", "\xC3", "\xEF\xBF\xBE", "&#xFFFE;",
                                            "&#233;", "<b>", "</b>", "<c/>", "]]>", "\r", "\x01", " encoding=\"latin1\"",
                                            "\"", "'", "<!-- c -->", "<?pi x?>", "\xE2\x80\xA8"};
    std::uint32_t estado = 12345;
    auto aleatorio = [&](std::uint32_t n) {
        estado = estado * 1664525u + 1013904223u;
        return (estado >> 8) % n;
    };
    int lidos = 0;
    for (int i = 0; i < 10000; ++i) {
        std::string xml = sementes[aleatorio(static_cast<std::uint32_t>(sementes.size()))];
        const int mudancas = 1 + static_cast<int>(aleatorio(2));
        for (int m = 0; m < mudancas; ++m) {
            const std::size_t pos = aleatorio(static_cast<std::uint32_t>(xml.size() + 1));
            switch (aleatorio(3)) {
                case 0: xml.insert(pos, pecas[aleatorio(static_cast<std::uint32_t>(pecas.size()))]); break;
                case 1: if (pos < xml.size()) xml[pos] = static_cast<char>(aleatorio(256)); break;
                default: if (pos < xml.size()) xml.erase(pos, 1 + aleatorio(3)); break;
            }
        }
        auto l = gamelist::analisar(xml);
        // Most interest lies in documents that survive the edit. One that does not parse gives no
        // tree to write and is not a failure here.
        if (!l.ok()) continue;
        ++lidos;
        gamelist::reindentar(l.raiz());
        // The same tree is written with both declarations, because each output must stand as a
        // document by itself.
        for (const auto d : {gamelist::Declaracao::aspas_duplas, gamelist::Declaracao::utf8}) {
            const std::string saida = gamelist::serializar(l.raiz(), d);
            ASSERT_TRUE(gamelist::bem_formado(saida)) << "entrada: " << xml << "\nsaída: " << saida;
        }
    }
    EXPECT_GT(lidos, 500);  // the mutations must leave enough documents that read
}

// Re-indenting a very deep element costs in proportion to what was read: levels past the
// laid-out depth keep their layout, so 5,000 levels do not become 12 million tabs.
TEST(Gamelist, ReindentarElementoMuitoFundoFicaProporcional) {
    std::string xml = "<gameList><game>";
    for (int i = 0; i < 5000; ++i) xml += "<x>";
    for (int i = 0; i < 5000; ++i) xml += "</x>";
    xml += "</game></gameList>";
    auto l = de_texto(xml);
    // The entry holds exactly 5000 nested levels. The comparison is strict, so the answer for a
    // limit of 5000 is false.
    EXPECT_TRUE(gamelist::mais_fundo_que(primeira_entrada(l), 8));
    EXPECT_FALSE(gamelist::mais_fundo_que(primeira_entrada(l), 5000));
    gamelist::reindentar(l.raiz());
    const std::string saida = gamelist::serializar(l.raiz(), gamelist::Declaracao::aspas_duplas);
    // The input has 16 + 15,000 + 20,000 + 18 = 35,034 bytes, so the output must stay below
    // 140,136. One tab per level all the way down would add millions for the opening tags alone.
    EXPECT_LT(saida.size(), 4 * xml.size());
    EXPECT_TRUE(gamelist::bem_formado(saida));
    // The first levels are laid out as always.
    EXPECT_TRUE(saida.starts_with("<?xml version=\"1.0\"?>\n<gameList>\n\t<game>\n\t\t<x>\n\t\t\t<x>")) << saida.substr(0, 80);
}

// The writer checks what it writes while it writes it: a tree holding a name XML cannot
// carry (set by code, never read from a file) is refused and the file stays as it was;
// valid names, non-ASCII ones included, and texts with every character XML cannot carry
// as such are written in a form the next read accepts.
TEST(Gamelist, GravarRecusaNomeInvalidoEEscreveOResto) {
    struct Caso {
        const char* elemento;
        const char* atributo;  // nullptr: none
        bool valido;
    };
    const std::vector<Caso> casos = {
        {"jogo-1.x", "id", true},
        {"ação", "ñ:a", true},
        {"名前", nullptr, true},
        {"", nullptr, false},
        {"1jogo", nullptr, false},
        {"a b", nullptr, false},
        {"a x=\"1\"", nullptr, false},
        {"a>", nullptr, false},
        {"a\xC2\xA0", nullptr, false},  // a no-break space is not a name character
        {"a\xC3", nullptr, false},      // not UTF-8
        {"game", "-id", false},
        {"game", "a\"", false},
    };
    for (const auto& c : casos) {
        PastaTemporaria pasta;
        const fs::path g = gamelist::caminho(pasta);
        const std::string original = "<?xml version=\"1.0\"?>\n<gameList />";
        escrever_arquivo(g, original);
        auto l = gamelist::ler(g);
        ASSERT_TRUE(l.ok());
        // pugixml stores the name without checking it, so the bad ones reach the writer, which is
        // the part under test.
        auto e = l.raiz().append_child(c.elemento);
        // Mixes characters that need escaping with two that XML cannot hold. After reading back,
        // byte 01 and U+FFFE are missing and the rest, carriage return included, is unchanged.
        e.text().set("Tom & Jerry <\r\x01\xEF\xBF\xBE]]>");
        if (c.atributo) e.append_attribute(c.atributo).set_value("\"\n\t");
        // Both writers handle the same tree in turn. For a valid name the second replaces the
        // output of the first; for an invalid one, both must refuse.
        EXPECT_EQ(sync::save_gamelist(g, l.raiz()), c.valido) << c.elemento;
        EXPECT_EQ(gamelist::gravar(g, l.raiz(), gamelist::Escritor::reparar), c.valido) << c.elemento;
        if (c.valido) {
            const std::string escrito = ler_arquivo(g);
            EXPECT_TRUE(gamelist::bem_formado(escrito)) << escrito;
            auto relido = gamelist::ler(g);
            ASSERT_TRUE(relido.ok()) << escrito;
            EXPECT_EQ(gamelist::texto(relido.raiz().child(c.elemento)), "Tom & Jerry <\r]]>");
        } else {
            EXPECT_EQ(ler_arquivo(g), original) << c.elemento;
            // No temporary file is left; the one-time backup holds the file as it was.
            EXPECT_EQ(nomes_na_pasta(pasta), (std::vector<std::string>{"gamelist.xml", "gamelist.xml.tavix-bak"}))
                << c.elemento;
            EXPECT_EQ(ler_arquivo(gamelist::caminho_do_backup(g)), original) << c.elemento;
        }
    }
    // The same attribute twice makes no document either.
    PastaTemporaria pasta;
    // No file exists yet in this folder, so a refused write must not create one either, not even
    // an empty one.
    const fs::path g = gamelist::caminho(pasta);
    auto l = gamelist::nova();
    auto e = l.raiz().append_child("game");
    e.append_attribute("id").set_value("1");
    e.append_attribute("id").set_value("2");
    EXPECT_FALSE(gamelist::gravar(g, l.raiz(), gamelist::Escritor::reparar));
    EXPECT_FALSE(fs::exists(g));
}

// Read into another document, a gamelist gives the same tree as read on its own; what does
// not read leaves the target as it was; a very deep tree goes without overflowing the stack.
TEST(Gamelist, LerDentroDeOutroDocumentoDaAMesmaArvore) {
    PastaTemporaria pasta;
    const fs::path g = gamelist::caminho(pasta);
    const std::vector<std::string> casos = {
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<gameList a=\"1\">\n\t<game id=\"x\">\n\t\t<name>A<![CDATA[&b]]> c&amp;</name>"
        "\n\t\t<desc>l1\r\nl2</desc>\n\t\t<hidden> </hidden>\n\t</game>\n\t<?pi x?><game/>\n</gameList>\n",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<gameList><game><name>A\xE7\xE3o</name></game></gameList>",
    };
    for (const auto& xml : casos) {
        escrever_arquivo(g, xml);
        auto alvo = gamelist::nova();
        // A holding element next to the target's own root; what is read lands beneath it and can
        // be moved out or dropped as one piece.
        pugi::xml_node area = alvo.doc->append_child("area");
        const pugi::xml_node lida = gamelist::ler_dentro(g, area);
        ASSERT_TRUE(lida) << xml;
        EXPECT_EQ(lida.parent(), area);
        const auto so = gamelist::ler(g);
        ASSERT_TRUE(so.ok());
        // Compared with a separate read of the same file, so the merged CDATA, the line ends and
        // the Latin-1 text must come out alike by both routes.
        EXPECT_EQ(gamelist::serializar(lida, gamelist::Declaracao::utf8),
                  gamelist::serializar(so.raiz(), gamelist::Declaracao::utf8));
        // Moved into the other root, the entries stay whole after the rest is dropped.
        for (pugi::xml_node e = lida.child("game"); e;) {
            // The next sibling is fetched before the move: afterwards `e` belongs to the other
            // root and its siblings are the ones there, so the loop would end too early.
            const pugi::xml_node prox = e.next_sibling("game");
            alvo.raiz().append_move(e);
            e = prox;
        }
        gamelist::descartar(area);
        EXPECT_FALSE(alvo.doc->child("area"));
        // As the entries copied one by one into a tree of their own.
        auto copia = gamelist::nova();
        // Deep copies serve as the reference: if a moved entry still depended on the area that was
        // dropped, the two texts would differ.
        for (auto e : so.raiz().children("game")) copia.raiz().append_copy(e);
        EXPECT_EQ(gamelist::serializar(alvo.raiz(), gamelist::Declaracao::utf8),
                  gamelist::serializar(copia.raiz(), gamelist::Declaracao::utf8));
    }

    auto alvo = gamelist::nova();
    pugi::xml_node area = alvo.doc->append_child("area");
    // A child put in beforehand shows that failed reads add nothing and take nothing away: the
    // area must still have exactly this one child after each.
    area.append_child("antes");
    for (const std::string ruim : {"<gameList><game>", "", "<a/><b/>"}) {
        escrever_arquivo(g, ruim);
        EXPECT_FALSE(gamelist::ler_dentro(g, area)) << ruim;
        EXPECT_EQ(std::distance(area.begin(), area.end()), 1) << ruim;
    }
    fs::remove(g);
    EXPECT_FALSE(gamelist::ler_dentro(g, area));

    std::string fundo = "<gameList>";
    // At 300,000 levels, one function call per level could exhaust the stack, both while reading
    // and while dropping the area. A change that makes either step recursive would crash here.
    for (int i = 0; i < 300000; ++i) fundo += "<x>";
    for (int i = 0; i < 300000; ++i) fundo += "</x>";
    escrever_arquivo(g, fundo + "</gameList>");
    ASSERT_TRUE(gamelist::ler_dentro(g, area));
    gamelist::descartar(area);
    EXPECT_FALSE(alvo.doc->child("area"));
    EXPECT_TRUE(alvo.raiz());
}

// Entry by entry, a gamelist gives the entries `ler` builds, in order; an entry nested
// deeper than asked comes as a null node; a file that does not read hands nothing over,
// even when it only goes wrong after its first entries.
TEST(Gamelist, PercorrerDaAsEntradasQueLerDa) {
    PastaTemporaria pasta;
    const fs::path g = gamelist::caminho(pasta);
    // The first document mixes cases that are easy to miss when streaming: CRLF line ends, a break
    // inside an attribute, loose text between entries, a "game" inside another element, and tags
    // with spaces before the closing bracket. The others vary the root name and the encoding or
    // have no entries.
    const std::vector<std::string> bons = {
        "<?xml version=\"1.0\"?>\r\n<!DOCTYPE gameList [<!ENTITY % p \"x\">]>\r\n<?pi a?>\r\n<gameList>\r\n"
        "\t<game id=\"1\" f=\"a&amp;b\r\nc\"><path>./A.zip</path><name><![CDATA[A <b>]]> &amp; &#233;</name>"
        "<desc>1&#13;\r\n2</desc><x>  </x><y/><!-- c --></game>\r\n"
        "\ttexto solto<game/><outro><game><path>./Dentro.zip</path></game></outro>\r\n"
        "\t<game><path>./Fundo.zip</path><a><b><c>fundo</c></b></a></game>\r\n"
        "\t<game><a><b>raso</b></a><path>./B.zip</path></game>\r\n"
        "\t<game\n>\n\t\t<path>./C.zip</path>\n\t</game\n>\n</gameList>\r\n",
        "<lista><game><path>./Sem declaração.zip</path></game></lista>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<gameList><game><name>Ca\xE7\xE3o</name></game>"
        "<game><name>\xC9 isso</name></game></gameList>\n",
        "<gameList/>",
    };
    for (const auto& doc : bons) {
        escrever_arquivo(g, doc);
        const auto l = gamelist::ler(g);
        ASSERT_TRUE(l.ok()) << doc;
        std::vector<std::string> esperadas;
        for (auto e : l.raiz().children("game")) {
            // With a limit of 2, an entry holding a, b and c nested is too deep, while one with
            // just a and b is delivered whole. `percorrer` reports the deep one as a null node, so
            // the caller can still count it and keep the order.
            esperadas.push_back(gamelist::mais_fundo_que(e, 2)
                                    ? "(funda)"
                                    : gamelist::serializar(e, gamelist::Declaracao::aspas_duplas));
        }
        std::vector<std::string> vistas;
        const auto estado = gamelist::percorrer(g, 2, [&](pugi::xml_node e) {
            vistas.push_back(e ? gamelist::serializar(e, gamelist::Declaracao::aspas_duplas) : "(funda)");
        });
        EXPECT_EQ(estado, gamelist::Estado::ok) << doc;
        EXPECT_EQ(vistas, esperadas) << doc;
    }
    // The first document, entry by entry as written (before the check on `ler`'s side).
    escrever_arquivo(g, bons.front());
    std::vector<std::string> nomes;
    gamelist::percorrer(g, 2, [&](pugi::xml_node e) {
        nomes.push_back(e ? gamelist::caminho_da_entrada(e) + "|" + gamelist::texto_do_filho(e, "name") : "(funda)");
    });
    // The five results are the direct children of the root. The empty entry yields just "|", the
    // one inside `outro` is not visited, and the first name joins its CDATA part with the text
    // after it.
    EXPECT_EQ(nomes, (std::vector<std::string>{"./A.zip|A <b> & é", "|", "(funda)", "./B.zip|", "./C.zip|"}));

    // Several of these start with complete entries and go wrong later. A reader that called back
    // while parsing would already have handed those over, and the caller would act on a file that
    // turns out to be unreadable.
    const struct {
        std::string doc;
        gamelist::Estado estado;
    } ruins[] = {
        {"<gameList><game><path>./A.zip</path></game><game><path>./B.zip</path></game>", gamelist::Estado::ilegivel},
        {"<gameList><game><path>./A.zip</path></game><game>&nada;</game></gameList>", gamelist::Estado::ilegivel},
        {"<!DOCTYPE g [<!ENTITY e \"x\">]><gameList><game><path>&e;</path></game></gameList>",
         gamelist::Estado::ilegivel},
        {"<gameList><game><path>./A.zip</path></game></gameList><outra/>", gamelist::Estado::ilegivel},
        {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><gameList/>", gamelist::Estado::ilegivel},
        {"<gameList><game><name>\xE7</name></game></gameList>", gamelist::Estado::ilegivel},
        {"", gamelist::Estado::ilegivel},
    };
    for (const auto& c : ruins) {
        escrever_arquivo(g, c.doc);
        EXPECT_FALSE(gamelist::ler(g).ok()) << c.doc;
        int chamadas = 0;
        EXPECT_EQ(gamelist::percorrer(g, 8, [&](pugi::xml_node) { ++chamadas; }), c.estado) << c.doc;
        // Zero calls together with the state: the document must be known to be good as a whole
        // before the first entry is delivered.
        EXPECT_EQ(chamadas, 0) << c.doc;
    }
    fs::remove(g);
    // One counter serves the missing file and the directory, and is checked after both.
    int chamadas = 0;
    EXPECT_EQ(gamelist::percorrer(g, 8, [&](pugi::xml_node) { ++chamadas; }), gamelist::Estado::ausente);
    fs::create_directory(g);
    EXPECT_EQ(gamelist::percorrer(g, 8, [&](pugi::xml_node) { ++chamadas; }), gamelist::Estado::inacessivel);
    EXPECT_EQ(chamadas, 0);
}

// Entries kept as bytes are written exactly where and as the whole tree would have them,
// across many write blocks; a tree with markers is never written without their entries,
// and a kept entry with a name XML cannot hold stops the write like any other.
TEST(Gamelist, EntradasProntasSaemComoAArvoreInteira) {
    PastaTemporaria pasta;
    std::string doc = "<?xml version=\"1.0\"?>\n<gameList>\n  <game><path>./Local.zip</path></game>\n";
    // With the local entry in front there are 3001 entries; the kept ones are numbered 0 to 2999.
    // Escaped text, accents, an empty element and odd line breaks make the stored bytes depend on
    // correct escaping and layout.
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        doc += "<game id=\"" + n + "\"><path>./J" + n + ".zip</path><name>Jogo &amp; ção " + n +
               "</name><a><b>x</b><c/></a>\n<d>\n</d></game>";
    }
    doc += "<depois>fim</depois></gameList>";
    const auto inteira = gamelist::analisar(doc);
    ASSERT_TRUE(inteira.ok());
    gamelist::reindentar(inteira.raiz());
    const std::string esperado = gamelist::serializar(inteira.raiz(), gamelist::Declaracao::aspas_duplas);
    // Requires more than 262,144 bytes of output, so the comparison does not shrink to a text too
    // short to cross from one write block to the next.
    ASSERT_GT(esperado.size(), std::size_t{1} << 18);

    // The same tree, with the entries after the first as markers (the element after them
    // stays a node).
    auto montar = [&](gamelist::Prontas& prontas) {
        auto l = gamelist::analisar(doc);
        pugi::xml_node depois = l.raiz().child("depois");
        pugi::xml_node ultima = l.raiz().child("game");
        std::vector<pugi::xml_node> tirar;
        // The handles are collected first, because the loop below removes these nodes and adds
        // markers under the same parent.
        for (pugi::xml_node e = ultima.next_sibling("game"); e; e = e.next_sibling("game")) tirar.push_back(e);
        for (auto e : tirar) {
            // Each entry is passed as the root of a short-lived document that is gone by the next
            // round, so what is kept cannot be the node itself.
            pugi::xml_document sozinha;
            prontas.guardar(l.raiz(), sozinha.append_copy(e));
            l.raiz().remove_child(e);
        }
        // Storing an entry puts its marker at the end of the root, behind `depois`; moving that
        // element last restores the order of the document.
        l.raiz().append_move(depois);
        gamelist::reindentar(l.raiz());
        return l;
    };
    // Kept in a file without a name in the folder (nothing named is left there).
    gamelist::Prontas prontas(pasta.caminho());
    auto l = montar(prontas);
    EXPECT_EQ(prontas.tamanho(), 3000u);
    // One marker for the run of entries kept one after the other.
    std::vector<pugi::xml_node> marcadores;
    for (auto c : l.raiz().children()) {
        if (gamelist::Prontas::e_marcador(c)) marcadores.push_back(c);
    }
    ASSERT_EQ(marcadores.size(), 1u);
    // The single marker spans all 3000 entries. A node that is not a marker gives an empty range,
    // so callers can ask about any child.
    EXPECT_EQ(prontas.entradas(marcadores.front()), (std::pair<std::size_t, std::size_t>{0, 3000}));
    EXPECT_EQ(prontas.entradas(l.raiz().child("game")), (std::pair<std::size_t, std::size_t>{0, 0}));
    const fs::path g = gamelist::caminho(pasta);
    ASSERT_TRUE(gamelist::gravar(g, l.raiz(), gamelist::Escritor::sync, &prontas));
    EXPECT_EQ(ler_arquivo(g), esperado);
    // There was no earlier gamelist, hence no backup, and the storage for the kept entries shows
    // no name in the folder.
    EXPECT_EQ(nomes_na_pasta(pasta), (std::vector<std::string>{"gamelist.xml"}));
    // Entries removed from a run (the first, one in the middle; then all of them) come
    // out as the tree without those entries.
    for (const std::vector<std::size_t>& tirar : {std::vector<std::size_t>{0, 1500}, std::vector<std::size_t>{}}) {
        // The reference is the ordinary tree with the same entries taken out, so removing by
        // number can be compared with removing nodes.
        auto arvore = gamelist::analisar(doc);
        std::vector<pugi::xml_node> jogos;
        for (auto e : arvore.raiz().children("game")) jogos.push_back(e);
        gamelist::Prontas parte(pasta.caminho());
        auto com_marcador = montar(parte);
        pugi::xml_node marcador;
        for (auto c : com_marcador.raiz().children()) {
            if (gamelist::Prontas::e_marcador(c)) marcador = c;
        }
        // An empty list stands for the case of removing all 3000.
        std::vector<std::size_t> quais = tirar;
        if (quais.empty()) {
            for (std::size_t i = 0; i < 3000; ++i) quais.push_back(i);
        }
        for (const std::size_t i : quais) {
            // Kept entry 0 matches `jogos[1]`, because `jogos[0]` is the local entry that stayed a
            // node.
            gamelist::remover_elemento(jogos[i + 1]);  // after the local entry
            parte.remover(i);
        }
        // A marker whose run has become empty is removed like any element, so that it does not
        // remain as a child that the reference tree lacks.
        if (parte.vazio(marcador)) gamelist::remover_elemento(marcador);
        gamelist::reindentar(arvore.raiz());
        gamelist::reindentar(com_marcador.raiz());
        const fs::path outro = pasta.caminho() / "parte.xml";
        ASSERT_TRUE(gamelist::gravar(outro, com_marcador.raiz(), gamelist::Escritor::sync, &parte));
        EXPECT_EQ(ler_arquivo(outro), gamelist::serializar(arvore.raiz(), gamelist::Declaracao::aspas_duplas))
            << quais.size();
        // Removed so that the next round writes a new file and does not meet the previous one as
        // existing content.
        fs::remove(outro);
    }
    // Kept in memory: the same bytes.
    {
        gamelist::Prontas em_memoria;
        auto l3 = montar(em_memoria);
        const fs::path outro = pasta.caminho() / "outro.xml";
        ASSERT_TRUE(gamelist::gravar(outro, l3.raiz(), gamelist::Escritor::sync, &em_memoria));
        EXPECT_EQ(ler_arquivo(outro), esperado);
        fs::remove(outro);
    }

    // Without its entries the tree is refused, leaving the file as it was.
    EXPECT_FALSE(gamelist::gravar(g, l.raiz(), gamelist::Escritor::sync));
    // `save_gamelist` is given no kept entries here, so a tree with markers cannot go through it.
    // Writing the tree anyway would silently drop 3000 games.
    EXPECT_FALSE(sync::save_gamelist(g, l.raiz()));
    EXPECT_EQ(ler_arquivo(g), esperado);

    // A bad name inside a kept entry.
    gamelist::Prontas outras;
    auto l2 = gamelist::nova();
    pugi::xml_document sozinha;
    auto e = sozinha.append_child("game");
    e.append_child("1ruim").text().set("x");
    // Storing does not reject the bad name; `validas` reports it, and the write refuses it as
    // well, so a caller that skips the check still cannot damage the file.
    const auto m = outras.guardar(l2.raiz(), e);
    EXPECT_FALSE(outras.validas(m));
    EXPECT_FALSE(gamelist::gravar(g, l2.raiz(), gamelist::Escritor::sync, &outras));
    EXPECT_EQ(ler_arquivo(g), esperado);
    // The backup is new since the first listing: a refused write may already have copied the
    // existing gamelist before it gives up, but it leaves no temporary file.
    EXPECT_EQ(nomes_na_pasta(pasta), (std::vector<std::string>{"gamelist.xml", "gamelist.xml.tavix-bak"}));
}
