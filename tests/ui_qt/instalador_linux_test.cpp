// The Linux install wizard: its plain functions (line cleaning, steps, mounts, free space, folder
// choices, the script's command line and environment, the previous install), and the window under
// a real X server driven with QTest, with small stand-in scripts written by each test and one run
// of the project's real instalar.sh in a temporary home.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "tests/support/programa_falso.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/instalador_linux.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace fs = std::filesystem;
namespace il = tavix::ui::instalador_linux;
using il::AssistenteInstalacao;
using tavix::teste::escrever_arquivo;
using tavix::teste::ler_arquivo;
using tavix::teste::PastaTemporaria;

// On Linux a path's string() is its raw bytes and fromStdString reads them as UTF-8, so accented
// folder names come through whole in the comparisons with the window's texts.
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Splits at "\n" with getline, so a final line break adds no empty element: "a\nb\n" gives two
// lines and an empty text gives none. The log tests count on this when they expect exactly 5000
// lines from a file that ends in a line break.
std::vector<std::string> linhas_de(const std::string& texto) {
    std::vector<std::string> r;
    std::stringstream s(texto);
    for (std::string l; std::getline(s, l);) r.push_back(l);
    return r;
}

// ---- Plain functions ----

TEST(ProtocoloDeInstalacao, CleaningLinesAndRecognisingSteps) {
    // One raw line as the script would send it, the same line cleaned, and the key of the step it
    // announces, with nullopt when the line is no step.
    struct Caso {
        QString linha, limpa;
        std::optional<QString> passo;
    };
    // The rules these pin: colours go; of the pieces between "\r" the last non-empty one stays, so
    // "10%\r50%\r100%\r" becomes "100%"; blanks at the end go but those at the start stay. A step
    // needs "== " with the blank and a known title, and words may follow the title, as in ":
    // Flathub". An escape sequence cut short, "\x1b[" alone, is left in the text.
    const std::vector<Caso> casos = {
        {QStringLiteral("\x1b[1;32m== Programa\x1b[0m"), QStringLiteral("== Programa"), QStringLiteral("programa")},
        {QStringLiteral("10%\r50%\r100%\r"), QStringLiteral("100%"), std::nullopt},
        {QStringLiteral("baixando 3%\r\x1b[2Kbaixando 9%  \r\r"), QStringLiteral("baixando 9%"), std::nullopt},
        {QStringLiteral("  == Dependências: Flathub"), QStringLiteral("  == Dependências: Flathub"),
         QStringLiteral("dependencias")},
        {QStringLiteral("== Pronto =="), QStringLiteral("== Pronto =="), QStringLiteral("pronto")},
        {QStringLiteral("==Programa"), QStringLiteral("==Programa"), std::nullopt},
        {QStringLiteral("== Outra coisa"), QStringLiteral("== Outra coisa"), std::nullopt},
        {QStringLiteral("OK feito\t \x1b[0m"), QStringLiteral("OK feito"), std::nullopt},
        {QStringLiteral("\x1b[31mmeia sequência \x1b["), QStringLiteral("meia sequência \x1b["), std::nullopt},
    };
    for (const auto& c : casos) {
        // Both calls get the raw line, so passo_da_linha has to see past colours by itself: the
        // first case is a step although it starts with an escape sequence.
        EXPECT_EQ(il::limpar_linha(c.linha), c.limpa) << c.linha.toStdString();
        EXPECT_EQ(il::passo_da_linha(c.linha), c.passo) << c.linha.toStdString();
    }
    std::vector<int> barra;
    // The fraction is scaled to the bar's 0 to 1000 range and cut, not rounded: with seven steps
    // the first is 1/7 = 0.1428..., which gives 142, and the fifth is 5/7, which gives 714. The
    // window tests expect these same numbers from the bar.
    for (const auto& p : il::PASSOS) barra.push_back(static_cast<int>(il::fracao_do_passo(QString::fromLatin1(p.chave)) * 1000));
    EXPECT_EQ(barra, (std::vector<int>{142, 285, 428, 571, 714, 857, 1000}));
    // A key that is not in the table moves the bar nowhere: its fraction is zero.
    EXPECT_EQ(il::fracao_do_passo(QStringLiteral("nada")), 0.0);
}

// Every line the install script prints for the wizard (its steps, status lines, warnings and
// failures) has its words in the player's language, and reads in Portuguese as it is printed.
TEST(ProtocoloDeInstalacao, EveryLineTheScriptPrintsIsWordedInThePlayersLanguage) {
    // The script is read as text and not run, so messages on branches that a test run would rarely
    // reach are checked as well.
    const QString script = QString::fromStdString(ler_arquivo(fs::path(TAVIX_TESTS_DIR).parent_path() / "pacote" / "instalar.sh"));
    // Captures the reporting command and the double-quoted text after it, letting backslash
    // escapes such as \" stay inside the text. The raw string needs the "re" delimiter because the
    // pattern itself holds )" and a plain R"( would end there.
    static const QRegularExpression chamada(QStringLiteral(R"re(\b(ok|aviso|falha|passo|echo)\s+"((?:[^"\\]|\\.)*)")re"));
    // Bash arithmetic such as $((n + 1)), as long as there is no closing parenthesis inside it.
    static const QRegularExpression conta(QStringLiteral(R"(\$\(\([^)]*\)\))"));
    // Both ways of writing a variable, ${X} and $X.
    static const QRegularExpression variavel(QStringLiteral(R"(\$\{[^}]*\}|\$[A-Za-z_][A-Za-z0-9_]*)"));
    int linhas = 0;
    for (auto it = chamada.globalMatch(script); it.hasNext();) {
        const auto m = it.next();
        const QString como = m.captured(1);
        QString texto = m.captured(2);
        // Puts plausible values where bash would expand something, so the text looks like a
        // printed line: "criar $X" becomes "criar /home/ana/TAVIX" and an arithmetic expression
        // becomes 12. The translation then has to recognise the sentence around the value.
        texto.replace(conta, QStringLiteral("12")).replace(variavel, QStringLiteral("/home/ana/TAVIX"));
        ++linhas;
        SCOPED_TRACE(texto.toStdString());
        // A step goes through its own path: its title must first be recognised as a step, and
        // titulo_na_lingua then words it by that key instead of by the whole line.
        if (como == u"passo") {
            const auto chave = il::passo_da_linha(QStringLiteral("== ") + texto);
            ASSERT_TRUE(chave);
            tavix::i18n::set_language("pt");
            EXPECT_EQ(il::titulo_na_lingua(texto, *chave), texto);
            tavix::i18n::set_language("en");
            // "Steam" is spelt the same in both languages, so asking for a difference there would
            // fail for no reason.
            if (texto != u"Steam") {
                EXPECT_NE(il::titulo_na_lingua(texto, *chave), texto);
            }
            continue;
        }
        // Rebuilds the mark that stands before the text on screen for each command; echo adds
        // none. Without it the line would not match the form that linha_na_lingua receives from a
        // real run.
        const QString marca = como == u"ok" ? QStringLiteral("OK ") : como == u"aviso" ? QStringLiteral("-- ")
                              : como == u"falha" ? QStringLiteral("Erro: ") : QString();
        const QString linha = marca + texto;
        tavix::i18n::set_language("pt");
        EXPECT_EQ(il::linha_na_lingua(linha), linha);
        tavix::i18n::set_language("en");
        const QString en = il::linha_na_lingua(linha);
        EXPECT_NE(en, linha) << "no words in English";
        // For a failure the mark is translated too, "Erro: " to "Error: ", and not just the
        // sentence after it.
        if (como == u"falha") {
            EXPECT_TRUE(en.startsWith(QStringLiteral("Error: "))) << en.toStdString();
        }
    }
    // Guards the loop itself: if the pattern stopped matching the way the script is written, no
    // line would be checked and everything above would pass.
    EXPECT_GT(linhas, 50);
    // A line the table does not know stays as it comes; a value keeps its own text.
    tavix::i18n::set_language("es");
    EXPECT_EQ(il::linha_na_lingua(QStringLiteral("-- algo novo que o script diz")), QStringLiteral("-- algo novo que o script diz"));
    // The braces belong to the folder's name and must come out as typed, not be taken for a
    // placeholder. This sentence and the next share their beginning, so the longer one has to win
    // here; otherwise "a pasta" would be left in Portuguese as part of the value.
    EXPECT_EQ(il::linha_na_lingua(QStringLiteral("Erro: não consegui criar a pasta /m/Jogos {x}")),
              QStringLiteral("Error: no se pudo crear la carpeta /m/Jogos {x}"));
    EXPECT_EQ(il::linha_na_lingua(QStringLiteral("Erro: não consegui criar /m/data")),
              QStringLiteral("Error: no se pudo crear /m/data"));
    // Only the title is translated; the counter after it is kept.
    EXPECT_EQ(il::titulo_na_lingua(QStringLiteral("Dependências (5/7)"), QStringLiteral("dependencias")),
              QStringLiteral("Dependencias (5/7)"));
    // The language is global to the process, and the tests that follow compare with Portuguese
    // texts, so it has to be put back.
    tavix::i18n::set_language("pt");
}

TEST(ProtocoloDeInstalacao, OutputIsCutOnBytesSoASplitCharacterStaysWhole) {
    // Holds the bytes that came after the last line break. The caller keeps it between calls, and
    // each new block of output is joined to it.
    QByteArray pendente;
    // The block ends between the two bytes of "ê" (C3 AA) and has no line break, so no line is
    // given yet. Turning each block into text on arrival would spoil the character.
    EXPECT_TRUE(il::detail::cortar_linhas(pendente, QByteArray("== Depend\xc3")).isEmpty());
    // The second byte arrives and completes the line. Two lines come out, and "meio", which has no
    // line break yet, waits for the next call.
    const QStringList l = il::detail::cortar_linhas(pendente, QByteArray("\xaancias\nOK um\nmeio"));
    EXPECT_EQ(l, (QStringList{QStringLiteral("== Dependências"), QStringLiteral("OK um")}));
    EXPECT_EQ(pendente, QByteArray("meio"));
    EXPECT_EQ(il::passo_da_linha(l[0]), QStringLiteral("dependencias"));
    // An endless line is handed on in pieces, never splitting a character.
    QByteArray longo(1 << 20, 'a');
    // Adds the first byte of a two-byte character after 1048576 letters, with no line break
    // anywhere, so the cut has to fall just before that byte.
    longo += "\xc3";
    pendente.clear();
    const QStringList pedacos = il::detail::cortar_linhas(pendente, longo);
    ASSERT_EQ(pedacos.size(), 1);
    EXPECT_EQ(pedacos[0], QString(1 << 20, u'a'));
    EXPECT_EQ(pendente, QByteArray("\xc3"));
    // The literal is split in two because a hex escape takes every hex digit after it: "\xa9fim"
    // would read the f as part of the number. The byte joins the C3 left over from the last call
    // and makes "é".
    EXPECT_EQ(il::detail::cortar_linhas(pendente, QByteArray("\xa9" "fim\n")), QStringList{QStringLiteral("éfim")});
    EXPECT_TRUE(pendente.isEmpty());
}

TEST(ProtocoloDeInstalacao, FileSystemOfAPathByItsLongestMountPoint) {
    // Laid out like /proc/mounts: device, mount point, type. A blank in a mount point is written
    // as \040, and the last line has too few fields, so it must be skipped without spoiling the
    // rest.
    const QString mounts = QStringLiteral(
        "/dev/sda2 / ext4 rw 0 0\n"
        "tmpfs /run tmpfs rw 0 0\n"
        "/dev/mmcblk0p1 /run/media/deck/Cart\\040SD exfat rw 0 0\n"
        "/dev/sdb1 /mnt/a vfat rw 0 0\n"
        "/dev/sdb2 /mnt/a ntfs3 rw 0 0\n"
        "curta\n");
    struct Caso {
        const char* caminho;
        const char* tipo;
    };
    // A mount point counts only when it ends at a whole folder name: "Cart SDX" begins with "Cart
    // SD" but is not inside it, so the answer falls back to /run and its tmpfs. Where several
    // mount points hold the path the longest wins, which is why "Cart SD" gives exfat and not
    // tmpfs.
    for (const auto& c : std::vector<Caso>{{"/run/media/deck/Cart SD/TAVIX", "exfat"},
                                           {"/run/media/deck/Cart SD", "exfat"},
                                           {"/run/media/deck/Cart SDX/TAVIX", "tmpfs"},
                                           {"/mnt/a/TAVIX", "vfat"},  // first of a tie
                                           {"/home/deck/TAVIX", "ext4"}}) {
        EXPECT_EQ(il::tipo_fs(c.caminho, mounts), QString::fromLatin1(c.tipo)) << c.caminho;
    }
    // With no entry for "/" nothing covers /home/deck, and the type is reported as "desconhecido"
    // instead of borrowed from another mount. An empty table gives the same.
    EXPECT_EQ(il::tipo_fs("/home/deck", QStringLiteral("tmpfs /run tmpfs rw 0 0\n")), QStringLiteral("desconhecido"));
    EXPECT_EQ(il::tipo_fs("/x", QString()), QStringLiteral("desconhecido"));
    EXPECT_NE(il::tipo_fs("/", std::nullopt), QStringLiteral("desconhecido"));  // the real /proc/mounts

    il::OpcaoPasta o;
    // These seven types make fs_ruim true, which is what raises the window's warning; a type such
    // as ext4 does not.
    for (const char* t : {"fat", "ntfs", "vfat", "exfat", "msdos", "ntfs3", "fuseblk"}) {
        o.fs = QString::fromLatin1(t);
        EXPECT_TRUE(o.fs_ruim()) << t;
    }
    o.fs = QStringLiteral("ext4");
    EXPECT_FALSE(o.fs_ruim());
}

// The mount table is split at ASCII blanks only: a card named with a no-break space or an
// ideographic space keeps its name (and its vfat warning); the kernel's escapes are read.
TEST(ProtocoloDeInstalacao, MountFieldsAreSplitAtAsciiBlanksOnly) {
    const QString nbsp(QChar(0x00A0));
    const QString ideografico(QChar(0x3000));
    // The kernel writes a tab as \011, a line break as \012 and a backslash as \134 inside a
    // field, while the sde1 line uses real tabs between its fields. Both must be told apart: the
    // escaped ones belong to the name, the real ones separate.
    const QString mounts = QStringLiteral("/dev/sda2 / ext4 rw 0 0\n") + QStringLiteral("/dev/sdb1 /run/media/deck/Cart") +
                           nbsp + QStringLiteral("A vfat rw 0 0\n") + QStringLiteral("/dev/sdc1 /run/media/deck/Disco") +
                           ideografico + QStringLiteral("B exfat rw 0 0\n") +
                           QStringLiteral("/dev/sdd1 /mnt/tab\\011x ntfs3 rw 0 0\n"
                                          "/dev/sde1\t/mnt/barra\\134y\tmsdos\trw 0 0\n"
                                          "/dev/sdf1 /mnt/linha\\012z fuseblk rw 0 0\n");
    // The second path guards against a cut name: if the table were split at the no-break space,
    // the card would be mounted at ".../Cart" with "A" as its type, and this path would no longer
    // give ext4.
    const std::vector<std::pair<QString, const char*>> casos = {
        {QStringLiteral("/run/media/deck/Cart") + nbsp + QStringLiteral("A/TAVIX"), "vfat"},
        {QStringLiteral("/run/media/deck/Cart/TAVIX"), "ext4"},
        {QStringLiteral("/run/media/deck/Disco") + ideografico + QStringLiteral("B"), "exfat"},
        {QStringLiteral("/mnt/tab\tx/TAVIX"), "ntfs3"},
        {QStringLiteral("/mnt/barra\\y/TAVIX"), "msdos"},
        {QStringLiteral("/mnt/linha\nz/TAVIX"), "fuseblk"},
    };
    for (const auto& [caminho, tipo] : casos)
        EXPECT_EQ(il::tipo_fs(caminho.toStdString(), mounts), QString::fromLatin1(tipo)) << caminho.toStdString();

    // Runs of blanks are one separator; a backslash that starts no octal escape stays.
    EXPECT_EQ(il::detail::campos_de_montagem(QStringLiteral("  a \t b\\04 c\\400 \\x ")),
              (QStringList{"a", "b\\04", "c\\400", "\\x"}));

    // The choice made from such a card warns as vfat.
    EXPECT_TRUE(il::opcao_para(fs::path((QStringLiteral("/run/media/deck/Cart") + nbsp + QStringLiteral("A/TAVIX"))
                                            .toStdString()),
                               QStringLiteral("Cartão"), mounts)
                    .fs_ruim());
}

TEST(ProtocoloDeInstalacao, FreeSpaceOfTheNearestExistingFolder) {
    PastaTemporaria t;
    // None of the three last folders exists, so the search has to climb to the temporary folder
    // and answer for its disk without creating anything on the way.
    const auto gb = il::livre_gb(t.caminho() / "ainda" / "nao" / "existe");
    ASSERT_TRUE(gb);
    // Other programs write to the same disk meanwhile: allow one GiB either way.
    EXPECT_NEAR(static_cast<double>(*gb), static_cast<double>(fs::space(t.caminho()).available >> 30), 1.0);
}

TEST(ProtocoloDeInstalacao, FolderChoicesFromHomeAndCards) {
    PastaTemporaria t;
    const fs::path media = t.caminho() / "media";
    // Cards are looked for both in the user's folder inside media and directly in media. "SD 2" is
    // made before "SD 1" so that the expected order has to come from sorting and not from the
    // order of creation.
    fs::create_directories(media / "deck" / "SD 2");
    fs::create_directories(media / "deck" / "SD 1");
    fs::create_directories(media / "USB");
    // A plain file beside the cards must not be offered as a place to install.
    escrever_arquivo(media / "deck" / "arquivo", "x");
    // The blank in "SD 1" is written as \040, as the kernel would, so finding exfat further down
    // also shows that the escape is undone before the paths are compared.
    const QString mounts = QStringLiteral("/dev/a / ext4 rw 0 0\n/dev/b %1 exfat rw 0 0\n")
                               .arg(q(media / "deck" / "SD 1").replace(u' ', QStringLiteral("\\040")));
    const auto opcoes = il::opcoes_de_pasta("/home/deck", QStringLiteral("deck"), media, mounts);
    std::vector<std::pair<QString, fs::path>> vistos;
    for (const auto& o : opcoes) vistos.emplace_back(o.rotulo, o.caminho);
    // The home choice comes first, then the cards in the user's folder by name, then those
    // directly in media. The folder "deck" itself is not offered as a card, and each path already
    // ends in TAVIX.
    EXPECT_EQ(vistos, (std::vector<std::pair<QString, fs::path>>{
                          {QStringLiteral("Pasta pessoal"), "/home/deck/TAVIX"},
                          {QStringLiteral("Cartão / disco: SD 1"), media / "deck" / "SD 1" / "TAVIX"},
                          {QStringLiteral("Cartão / disco: SD 2"), media / "deck" / "SD 2" / "TAVIX"},
                          {QStringLiteral("Cartão / disco: USB"), media / "USB" / "TAVIX"}}));
    EXPECT_EQ(opcoes[1].fs, QStringLiteral("exfat"));
    EXPECT_TRUE(opcoes[1].fs_ruim());
    // "SD 2" has no mount of its own in the table, so its type is that of "/".
    EXPECT_EQ(opcoes[2].fs, QStringLiteral("ext4"));
    EXPECT_TRUE(opcoes[1].livre_gb);

    // No media folder: only the home choice.
    const auto so_casa = il::opcoes_de_pasta("/home/deck", QStringLiteral("deck"), t.caminho() / "sem-media", mounts);
    // Neither the missing media folder nor a mount entry that points elsewhere adds a choice or
    // makes the call fail.
    ASSERT_EQ(so_casa.size(), 1u);
    EXPECT_EQ(so_casa[0].rotulo, QStringLiteral("Pasta pessoal"));
}

TEST(ProtocoloDeInstalacao, FinalFolderCommandLineAndProgramToOpen) {
    PastaTemporaria t;
    fs::create_directories(t.caminho() / "Games");
    fs::create_directories(t.caminho() / "marcada");
    // This marker file makes a folder count as a TAVIX folder whatever its name, so the install
    // goes straight into it.
    escrever_arquivo(t.caminho() / "marcada" / ".tavix_raiz", "");
    // TAVIX is added to the chosen folder unless it is already called that, in any letter case, or
    // holds the marker. The name alone decides for "tavix" and "TaViX", which do not exist here. A
    // path that ends in "/" has an empty last component, and it must still give a single TAVIX.
    EXPECT_EQ(il::pasta_final(t.caminho() / "Games"), t.caminho() / "Games" / "TAVIX");
    EXPECT_EQ(il::pasta_final(t.caminho() / "Games/"), t.caminho() / "Games" / "TAVIX");
    EXPECT_EQ(il::pasta_final(t.caminho() / "tavix"), t.caminho() / "tavix");
    EXPECT_EQ(il::pasta_final(t.caminho() / "TaViX"), t.caminho() / "TaViX");
    EXPECT_EQ(il::pasta_final(t.caminho() / "marcada"), t.caminho() / "marcada");

    // The two booleans are the dependencies and then Steam. They are written in the negative: true
    // adds nothing and false adds a "--sem-" flag. "--sim" is there in each case because nobody is
    // at a terminal to answer the script's questions.
    EXPECT_EQ(il::argumentos_instalar("/p/instalar.sh", "/d/TAVIX", QString(), true, true),
              (QStringList{"/p/instalar.sh", "--pasta", "/d/TAVIX", "--sim"}));
    EXPECT_EQ(il::argumentos_instalar("/p/instalar.sh", "/d/TAVIX", QStringLiteral("/m/T.AppImage"), false, false),
              (QStringList{"/p/instalar.sh", "--pasta", "/d/TAVIX", "--sim", "--appimage", "/m/T.AppImage",
                           "--sem-dependencias", "--sem-steam"}));
    // With the first boolean true and the second false, just the Steam flag may appear, which
    // catches the two being swapped.
    EXPECT_EQ(il::argumentos_instalar("/p/instalar.sh", "/d/TAVIX", QString(), true, false).last(),
              QStringLiteral("--sem-steam"));

    const fs::path f = t.caminho() / "inst";
    // The AppImage path is given although no such file exists yet: the choice depends on whether
    // the unpacked AppRun is there, and once it is, AppRun wins.
    EXPECT_EQ(il::comando_abrir(f), f / "TAVIX.AppImage");
    escrever_arquivo(f / ".tavix_appimage" / "AppRun", "");
    EXPECT_EQ(il::comando_abrir(f), f / ".tavix_appimage" / "AppRun");
}

TEST(ProtocoloDeInstalacao, ChildEnvironmentDropsWhatPointsIntoTheAppImage) {
    // The two names that begin with _PYI_ are not in the list of inherited names, so they have to
    // be dropped by their prefix.
    tavix::paths::Ambiente atual = {{"HOME", "/home/deck"}, {"PATH", "/usr/bin"}, {"_PYI_ARCHIVE", "x"},
                                    {"_PYI_X", "y"}};
    for (const auto& n : il::HERDADAS) atual[std::string(n)] = "/tmp/.mount_abc/x";
    // The saved library path is rebuilt without the entries inside the mounted AppImage and
    // without the empty one: "/tmp/.mount_abc/usr/lib::/usr/lib/extra" leaves "/usr/lib/extra",
    // which becomes LD_LIBRARY_PATH. The _ORIG variable itself does not reach the child.
    atual["LD_LIBRARY_PATH_ORIG"] = "/tmp/.mount_abc/usr/lib::/usr/lib/extra";
    const auto limpo = il::ambiente_limpo(atual);
    EXPECT_EQ(limpo, (tavix::paths::Ambiente{
                         {"HOME", "/home/deck"}, {"PATH", "/usr/bin"}, {"LD_LIBRARY_PATH", "/usr/lib/extra"}}));
    // Both entries point into the AppImage, so nothing is left, and the variable is then absent
    // instead of set to an empty text.
    atual["LD_LIBRARY_PATH_ORIG"] = "/tmp/.mount_abc/usr/lib:/tmp/.mount_abc/lib";
    EXPECT_FALSE(il::ambiente_limpo(atual).count("LD_LIBRARY_PATH"));
    // With no saved value there is nothing to restore, and the inherited LD_LIBRARY_PATH is
    // dropped and not passed on.
    atual.erase("LD_LIBRARY_PATH_ORIG");
    EXPECT_FALSE(il::ambiente_limpo(atual).count("LD_LIBRARY_PATH"));
    // Pins the length of the list, so a name added or removed has to be confirmed here too.
    EXPECT_EQ(il::HERDADAS.size(), 13u);
}

TEST(ProtocoloDeInstalacao, PreviousInstallFromTheRecord) {
    PastaTemporaria t;
    const fs::path conf = t.caminho() / "tavix";
    EXPECT_FALSE(il::instalacao_anterior(conf));
    fs::create_directories(t.caminho() / "Minha Pasta" / "TAVIX");
    // The first line of the record counts, trimmed at both ends but with the blank inside "Minha
    // Pasta" kept; what follows on other lines is ignored.
    escrever_arquivo(conf / "raiz", "  " + (t.caminho() / "Minha Pasta" / "TAVIX").string() + " \nlixo\n");
    EXPECT_EQ(il::instalacao_anterior(conf), t.caminho() / "Minha Pasta" / "TAVIX");
    // A record of a folder that no longer exists gives no previous install, so the wizard would
    // not offer it.
    escrever_arquivo(conf / "raiz", (t.caminho() / "apagada").string() + "\n");
    EXPECT_FALSE(il::instalacao_anterior(conf));
    // An empty first line ends the reading: the second line names a folder that does exist, and it
    // must still not be taken.
    escrever_arquivo(conf / "raiz", "\n" + t.caminho().string() + "\n");
    EXPECT_FALSE(il::instalacao_anterior(conf));
}

TEST(ProtocoloDeInstalacao, SystemNameFromOsRelease) {
    PastaTemporaria t;
    // The last PRETTY_NAME wins, as it would if a shell read the file, and its quotes are removed.
    // Without the key, or without the file, the name falls back to "Linux".
    escrever_arquivo(t.caminho() / "os", "NAME=x\nPRETTY_NAME=\"Primeiro\"\nPRETTY_NAME=\"SteamOS 3.6\"\n");
    EXPECT_EQ(il::detail::nome_do_sistema(t.caminho() / "os"), QStringLiteral("SteamOS 3.6"));
    escrever_arquivo(t.caminho() / "os", "NAME=x\n");
    EXPECT_EQ(il::detail::nome_do_sistema(t.caminho() / "os"), QStringLiteral("Linux"));
    EXPECT_EQ(il::detail::nome_do_sistema(t.caminho() / "nada"), QStringLiteral("Linux"));
}

// ---- The window ----

class Assistente : public ::testing::Test {
protected:
    // Points HOME and the XDG folders into the test's own temporary folder before any window
    // exists, because the install script and the search for a previous install would otherwise
    // read and write the real user's files. The environment belongs to the whole process, so each
    // test sets it again here.
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", (base() / "run").c_str(), 1);
        fs::create_directories(base() / "run");
        // The XDG rules want the runtime folder closed to everyone but its owner, and Qt complains
        // about one that is more open.
        fs::permissions(base() / "run", fs::perms::owner_all);
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home() / ".local" / "share").c_str(), 1);
        fs::create_directories(home());
        fs::create_directories(base() / "media");
        escrever_arquivo(base() / "os-release", "PRETTY_NAME=\"Debian de Teste\"\n");
        ui_theme();
    }
    static void ui_theme() { tavix::ui::theme::aplicar(*qApp); }
    fs::path base() const { return t_.caminho(); }
    fs::path home() const { return base() / "home"; }
    // A gate is a file whose appearance lets a script go on. With it a test can hold the script at
    // a known point, look at the window, and then release it with abrir_gate, instead of guessing
    // with pauses.
    fs::path gate(int n = 1) const { return base() / ("gate" + std::to_string(n)); }
    void abrir_gate(int n = 1) const { escrever_arquivo(gate(n), ""); }
    // A bash line that waits for gate n.
    std::string esperar(int n = 1) const {
        // Polls every 20 ms until the file exists. The path goes between single quotes, so it may
        // hold blanks but no single quote.
        return "while [ ! -e '" + gate(n).string() + "' ]; do sleep 0.02; done\n";
    }

    // Gives the wizard its view of the system: home, user, media folder, mount table and system
    // name all come from the test, so the machine's own cards and disks do not change the results.
    // Both file pickers are replaced with queues, since a real one would wait for a person.
    il::Fontes fontes() {
        il::Fontes f;
        f.home = home();
        f.usuario = QStringLiteral("deck");
        f.media = base() / "media";
        f.mounts = QStringLiteral("/dev/a / ext4 rw 0 0\n");
        f.os_release = base() / "os-release";
        // The function keeps a pointer to the fixture, so a window made with these sources must
        // not outlive it. It notes the title and starting folder it was asked for, then hands out
        // the next answer in the queue; an empty queue acts as a cancelled dialog.
        f.escolher_pasta = [this](QWidget*, const QString& titulo, const QString& inicio) {
            titulos << titulo << inicio;
            return escolhas.isEmpty() ? QString() : escolhas.takeFirst();
        };
        f.escolher_arquivo = [this](QWidget*, const QString& titulo, const QString& inicio, const QString& filtro) {
            // The file picker notes three texts, with the filter last, while the folder picker
            // notes two; tests that read titulos by position depend on it.
            titulos << titulo << inicio << filtro;
            return escolhas.isEmpty() ? QString() : escolhas.takeFirst();
        };
        return f;
    }
    // A stand-in install script with this body.
    fs::path script(const std::string& corpo) {
        // The number in the name keeps several scripts of one test apart, so a new one does not
        // overwrite a script that an earlier window still points to.
        const fs::path p = base() / ("instalar-" + std::to_string(++scripts_) + ".sh");
        // No execute bit is set here: the script is handed to bash as an argument, as the first
        // line of the log shows.
        escrever_arquivo(p, "#!/bin/bash\n" + corpo);
        return p;
    }
    std::unique_ptr<AssistenteInstalacao> novo(const fs::path& sh, const QString& appimage = {}) {
        auto w = std::make_unique<AssistenteInstalacao>(appimage, sh, tavix::paths::ASSETS_DIR, fontes());
        w->show();
        w->activateWindow();
        // This is an EXPECT because the function returns a value, and gtest's ASSERT macros work
        // just in functions that return void. Waiting for the window to be exposed matters for the
        // checks on focus, clicks and screenshots that follow.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        return w;
    }
    // Welcome -> folder (first choice) -> options -> installing.
    static void ate_instalar(AssistenteInstalacao& w, bool steam = true, bool deps = true) {
        // Two steps lead from the welcome page through the folder page, leaving its first choice,
        // to the options. The parameters are Steam and then dependencies, the reverse of
        // argumentos_instalar. An ASSERT that fails in here returns from this helper alone, and
        // the calling test goes on.
        w.avancar();
        w.avancar();
        ASSERT_EQ(w.pagina(), AssistenteInstalacao::OPCOES);
        w.caixa_steam()->setChecked(steam);
        w.caixa_dependencias()->setChecked(deps);
        QTest::mouseClick(w.botao_primario(), Qt::LeftButton);
        ASSERT_EQ(w.pagina(), AssistenteInstalacao::INSTALANDO);
    }
    static bool esperar_fim(AssistenteInstalacao& w, int ms = 20000) {
        // The wait runs the event loop, which is what lets the script's output and its end reach
        // the window; a plain sleep would block both. It gives back false on a timeout, so callers
        // have to check it.
        return QTest::qWaitFor([&] { return !w.rodando(); }, ms);
    }
    static QStringList radios(AssistenteInstalacao& w) {
        QStringList r;
        // A button's text is the label, a line break, and then the path with the free space. The
        // first line alone is kept, because the free space changes from machine to machine.
        for (auto* b : w.grupo_pastas()->buttons()) r << b->text().section(u'\n', 0, 0);
        return r;
    }
    static QString marcado(AssistenteInstalacao& w) {
        auto* b = w.grupo_pastas()->checkedButton();
        // An empty text stands for no button checked, so a comparison fails with a readable
        // message instead of following a null pointer.
        return b ? b->text() : QString();
    }
    static QString linha_log(AssistenteInstalacao& w, std::size_t i) {
        // An index past the end gives an empty text, so a log that is shorter than expected fails
        // the comparison and does not read outside the container.
        return i < w.log().size() ? w.log()[i] : QString();
    }

    // Answers still to be given by the pickers, first in, first out. Each dialog that opens takes
    // one, so a test lists them in the order of its clicks.
    QStringList escolhas;
    // What the pickers were asked for, in order and across all the dialogs of the test.
    QStringList titulos;

private:
    PastaTemporaria t_{"tavix-assistente"};
    int scripts_ = 0;
};

TEST_F(Assistente, PagesButtonsSidebarAndClosingDuringTheRun) {
    unsetenv("PATH");
    ::setenv("PATH", "/usr/bin:/bin", 1);  // no steamos-add-to-steam here
    // The script announces its first step and then waits at the gate, so the installing page can
    // be examined and the attempt to close made while the process is certainly alive.
    const fs::path sh = script("echo '== Onde instalar'\n" + esperar() + "echo '== Pronto'\n");
    auto w = novo(sh);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Instalar o TAVIX"));
    EXPECT_EQ(w->minimumSize(), QSize(860, 560));
    auto* lateral = w->findChild<QFrame*>(QStringLiteral("sidebar"));
    ASSERT_TRUE(lateral);
    EXPECT_EQ(lateral->width(), 250);
    QStringList etapas;
    for (auto* e : w->rotulos_etapas()) etapas << e->text();
    EXPECT_EQ(etapas, (QStringList{"1   Boas-vindas", "2   Onde instalar", "3   Opções", "4   Instalando", "5   Pronto"}));
    // Collects visible labels only, since the labels of the other pages exist in the window too
    // and would make the checks on absent texts meaningless.
    const auto textos = [&] {
        QStringList r;
        for (auto* l : w->findChildren<QLabel*>()) if (l->isVisible()) r << l->text();
        return r.join(u'\n');
    };
    EXPECT_TRUE(textos().contains(QStringLiteral("Sistema: Debian de Teste")));
    EXPECT_FALSE(textos().contains(QStringLiteral("Já existe um TAVIX")));

    struct Esperado {
        int pagina;
        const char* primario;
        bool voltar;
    };
    // Checks one page in full: the text and state of the main button, whether Back shows, and the
    // sidebar, where the current stage alone is bold and named "rotulo". The main button must hold
    // the focus so that Enter moves on, except on the installing page, where it is disabled and
    // could not take it.
    const auto conferir = [&](const Esperado& e) {
        EXPECT_EQ(w->pagina(), e.pagina);
        EXPECT_EQ(w->botao_primario()->text(), QString::fromUtf8(e.primario)) << e.pagina;
        EXPECT_EQ(w->botao_voltar()->isVisible(), e.voltar) << e.pagina;
        EXPECT_EQ(w->botao_primario()->isEnabled(), e.pagina != AssistenteInstalacao::INSTALANDO);
        if (e.pagina != AssistenteInstalacao::INSTALANDO) {
            EXPECT_EQ(w->focusWidget(), w->botao_primario()) << e.pagina;
        }
        for (int k = 0; k < 5; ++k) {
            auto* r = w->rotulos_etapas()[static_cast<std::size_t>(k)];
            EXPECT_EQ(r->objectName(), k == e.pagina ? QStringLiteral("rotulo") : QStringLiteral("apoio"));
            EXPECT_EQ(r->font().weight() >= QFont::Bold, k == e.pagina) << k;
        }
        // Gives the window time to paint before the picture is taken. Pages count from 0 in the
        // code and from 1 in the picture's name.
        QTest::qWait(50);
        tavix::teste::salvar_captura(w.get(), QStringLiteral("instalador_pagina_%1").arg(e.pagina + 1));
    };
    conferir({AssistenteInstalacao::BOAS_VINDAS, "Começar", false});
    // Going back from the first page must leave the wizard where it is, even when called directly
    // and not through the hidden button.
    w->voltar();
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::BOAS_VINDAS);
    QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
    conferir({AssistenteInstalacao::PASTA, "Continuar", true});
    EXPECT_EQ(radios(*w), QStringList{QStringLiteral("Pasta pessoal")});
    QTest::mouseClick(w->botao_voltar(), Qt::LeftButton);
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::BOAS_VINDAS);
    w->avancar();
    w->avancar();
    conferir({AssistenteInstalacao::OPCOES, "Instalar", true});
    EXPECT_TRUE(w->caixa_steam()->isChecked());
    EXPECT_TRUE(w->caixa_dependencias()->isChecked());
    // This hint shows because the PATH set at the top of the test has no steamos-add-to-steam in
    // it.
    EXPECT_TRUE(textos().contains(QStringLiteral("Fora do SteamOS a Steam não aceita jogo não-Steam por comando")));
    EXPECT_EQ(w->pasta(), home() / "TAVIX");
    w->avancar();
    // The page changes as soon as the run starts, but the status follows the script's output, so
    // the test waits for the first step's title before it checks the page.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->rotulo_status()->text() == QStringLiteral("Onde instalar"); }, 10000));
    conferir({AssistenteInstalacao::INSTALANDO, "Instalando…", false});
    // "Onde instalar" is the first of seven steps: 1000/7 cut to 142.
    EXPECT_EQ(w->barra()->value(), 142);

    // Closing while the script runs is refused.
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w->isVisible());
    // The refusal is explained in the status line, taking the place of the step's title.
    EXPECT_EQ(w->rotulo_status()->text(), QStringLiteral("Espere terminar: falta pouco."));
    abrir_gate();
    ASSERT_TRUE(esperar_fim(*w));
    // The script ended with exit code 0, so the wizard moved to the last page by itself. From here
    // on closing is accepted again.
    conferir({AssistenteInstalacao::PRONTO, "Abrir o TAVIX", false});
    EXPECT_EQ(w->barra()->value(), 1000);
    EXPECT_EQ(w->codigo_saida(), 0);
    EXPECT_TRUE(w->close());
}

TEST_F(Assistente, FolderChoicesPreviousInstallCardsAndPickedFolders) {
    // A previous install elsewhere is offered first, and checked.
    const fs::path antiga = base() / "antiga" / "TAVIX";
    fs::create_directories(antiga);
    // The record that the install leaves behind, with the old folder on its first line. It must be
    // written before the window is made, because the welcome page already mentions that folder.
    escrever_arquivo(home() / ".config" / "tavix" / "raiz", antiga.string() + "\n");
    fs::create_directories(base() / "media" / "deck" / "SD");
    auto w = novo(script("exit 0\n"));
    bool viu_aviso_inicio = false;
    for (auto* l : w->findChildren<QLabel*>())
        viu_aviso_inicio |= l->text() == QStringLiteral("Já existe um TAVIX em %1. Escolha a mesma pasta para atualizar.")
                                             .arg(q(antiga));
    EXPECT_TRUE(viu_aviso_inicio);
    w->avancar();
    EXPECT_EQ(radios(*w), (QStringList{"Instalação atual", "Pasta pessoal", "Cartão / disco: SD"}));
    // The second line of a choice is its path, three blanks, a dot, three blanks and the free
    // space. The number itself is not checked, as it depends on the disk.
    EXPECT_TRUE(marcado(*w).startsWith(QStringLiteral("Instalação atual\n") + q(antiga) + QStringLiteral("   ·   ")));
    EXPECT_TRUE(marcado(*w).endsWith(QStringLiteral(" GB livres")));
    EXPECT_GE(w->grupo_pastas()->checkedButton()->minimumHeight(), 52);
    EXPECT_FALSE(w->aviso_fs()->isVisible());

    // A picked folder goes last and is checked; another pick replaces it.
    fs::create_directories(base() / "Games");
    // Two answers for two clicks. "Games" is a folder of another name, so TAVIX is added to it;
    // "outra/tavix" already has the name, so it is kept as picked even though it does not exist.
    escolhas = {q(base() / "Games"), q(base() / "outra" / "tavix")};
    QPushButton* outra = nullptr;
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Escolher outra pasta…")) outra = b;
    ASSERT_TRUE(outra);
    QTest::mouseClick(outra, Qt::LeftButton);
    // The picker opens at the player's home folder, not at the choice that is checked.
    EXPECT_EQ(titulos.mid(0, 2), (QStringList{QStringLiteral("Pasta para o TAVIX"), q(home())}));
    EXPECT_EQ(radios(*w), (QStringList{"Instalação atual", "Pasta pessoal", "Cartão / disco: SD", "Outra pasta"}));
    EXPECT_TRUE(marcado(*w).startsWith(QStringLiteral("Outra pasta\n") + q(base() / "Games" / "TAVIX")));
    QTest::mouseClick(outra, Qt::LeftButton);
    // Still four choices after the second pick: there is a single "Outra pasta" entry, and a new
    // pick takes its place instead of adding a fifth.
    EXPECT_EQ(radios(*w).size(), 4);
    EXPECT_TRUE(marcado(*w).startsWith(QStringLiteral("Outra pasta\n") + q(base() / "outra" / "tavix")));
    QTest::mouseClick(outra, Qt::LeftButton);  // cancelled: nothing changes
    EXPECT_TRUE(marcado(*w).startsWith(QStringLiteral("Outra pasta\n") + q(base() / "outra" / "tavix")));
    QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::OPCOES);
    EXPECT_EQ(w->pasta(), base() / "outra" / "tavix");
}

// A folder whose name holds a line break is refused (the script would refuse it too): a card
// listed with one, and a folder picked with one.
TEST_F(Assistente, AFolderNameWithALineBreakIsRefused) {
    // Blanks, tabs and backslashes are accepted in a folder's name; a line feed or a carriage
    // return anywhere in the path, even at its very end, is refused.
    for (const char* nome : {"/a/b", "/a/b\tc", "/a/b\\c", "/a/ b"}) EXPECT_FALSE(il::recusa_da_pasta(nome)) << nome;
    for (const char* nome : {"/a/b\nc", "/a/\rb", "/a/b\r\n"}) EXPECT_TRUE(il::recusa_da_pasta(nome)) << nome;

    fs::create_directories(base() / "media" / "deck" / "SD\nExec=x");
    auto w = novo(script("exit 0\n"));
    w->avancar();
    // The card is listed all the same. The refusal comes when the player tries to continue with
    // it.
    ASSERT_EQ(radios(*w).size(), 2);
    w->grupo_pastas()->button(1)->setChecked(true);
    QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::PASTA);
    // With a refused folder pasta() is empty, so nothing that reads it can go on to build a
    // command line with that name.
    EXPECT_FALSE(w->pasta());
    EXPECT_TRUE(w->aviso_fs()->isVisible());
    const QString recusa = QStringLiteral("O nome desta pasta tem uma quebra de linha, que o TAVIX não aceita. Escolha "
                                          "outra pasta ou renomeie esta.");
    EXPECT_EQ(w->aviso_fs()->text(), recusa);

    fs::create_directories(base() / "Jogos");
    // The first pick has a carriage return in its name and is refused; the second is a normal
    // folder, picked right after to show that the page recovers.
    escolhas = {q(base() / "com\rretorno"), q(base() / "Jogos")};
    QPushButton* outra = nullptr;
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Escolher outra pasta…")) outra = b;
    ASSERT_TRUE(outra);
    // Goes back to the home choice first, so that the refusal checked below belongs to the picked
    // folder and not to the card chosen earlier.
    w->grupo_pastas()->button(0)->setChecked(true);
    QTest::mouseClick(outra, Qt::LeftButton);
    // A refused pick is not added to the list, unlike a card, which was already there.
    EXPECT_EQ(radios(*w).size(), 2);
    EXPECT_EQ(w->aviso_fs()->text(), recusa);
    EXPECT_TRUE(w->aviso_fs()->isVisible());
    QTest::mouseClick(outra, Qt::LeftButton);
    // A good pick is added as the third choice and takes the refusal off the screen.
    EXPECT_EQ(radios(*w).size(), 3);
    EXPECT_FALSE(w->aviso_fs()->isVisible());
    QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::OPCOES);
    EXPECT_EQ(w->pasta(), base() / "Jogos" / "TAVIX");
}

TEST_F(Assistente, AFolderOnExfatWarnsButDoesNotBlock) {
    const fs::path sd = base() / "media" / "deck" / "SD";
    fs::create_directories(sd);
    // Builds its window by hand instead of with novo, which uses the plain sources, because this
    // test needs a mount table that puts the card on exfat.
    auto f = fontes();
    f.mounts = QStringLiteral("/dev/a / ext4 rw 0 0\n/dev/b %1 exfat rw 0 0\n").arg(q(sd));
    auto w = std::make_unique<AssistenteInstalacao>(QString(), script("exit 0\n"), tavix::paths::ASSETS_DIR, f);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->avancar();
    ASSERT_EQ(radios(*w), (QStringList{"Pasta pessoal", "Cartão / disco: SD"}));
    EXPECT_FALSE(w->aviso_fs()->isVisible());
    // A real click on the button, which needs the choice to be on screen and laid out, where
    // setChecked would work on a hidden one.
    QTest::mouseClick(w->grupo_pastas()->button(1), Qt::LeftButton);
    ASSERT_TRUE(w->grupo_pastas()->button(1)->isChecked());
    EXPECT_TRUE(w->aviso_fs()->isVisible());
    EXPECT_TRUE(w->aviso_fs()->text().startsWith(QStringLiteral("Esta pasta está em exfat: jogos de PC (Proton)")));
    QTest::qWait(50);
    tavix::teste::salvar_captura(w.get(), QStringLiteral("instalador_aviso_exfat"));
    // The warning follows the checked choice both ways: it goes with the home folder and would
    // come back with the card, yet moving on with the card is allowed.
    w->grupo_pastas()->button(0)->setChecked(true);
    EXPECT_FALSE(w->aviso_fs()->isVisible());
    w->grupo_pastas()->button(1)->setChecked(true);
    w->avancar();
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::OPCOES);
    EXPECT_EQ(w->pasta(), sd / "TAVIX");
}

TEST_F(Assistente, OutputMovesTheBarAndTheStatusAndGoesToTheLog) {
    // Each piece exercises one rule of the output: a coloured step, progress redrawn with "\r", a
    // plain line, blanks around a status, a character whose two bytes come 0.3 s apart, and a last
    // line with no line break. The gates hold the script between groups so that the bar can be
    // read at each stop; %% is how printf writes a single %.
    const fs::path sh = script(
        "printf '\\033[1;32m== Programa\\033[0m\\n'\n" + esperar(1) +
        "printf '10%%\\r50%%\\r100%%\\r\\n'\n"
        "echo 'uma linha qualquer'\n"
        "echo '  OK copiado  '\n"
        "printf '== Depend\\xc3'\nsleep 0.3\nprintf '\\xaancias\\n'\n" + esperar(2) +
        "echo '== Pronto'\n" + esperar(3) + "printf 'sem fim de linha'\n");
    auto w = novo(sh);
    ate_instalar(*w);
    // "Programa" is the second of seven steps, 2000/7 cut to 285. Waiting on the bar also proves
    // that the step was recognised through its colour codes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->barra()->value() == 285; }, 10000));
    EXPECT_EQ(w->rotulo_status()->text(), QStringLiteral("Programa"));
    // The first line of the log is written by the wizard: the command it ran. No "--sem-" flag
    // appears because both boxes were left checked.
    EXPECT_EQ(linha_log(*w, 0), QStringLiteral("$ bash ") + q(sh) + QStringLiteral(" --pasta ") + q(home() / "TAVIX") +
                                    QStringLiteral(" --sim"));
    EXPECT_EQ(linha_log(*w, 1), QStringLiteral("== Programa"));
    abrir_gate(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->barra()->value() == 714; }, 10000));
    EXPECT_EQ(w->rotulo_status()->text(), QStringLiteral("Dependências"));
    // The line redrawn with "\r" takes a single place in the log, with its last state. Index 3 is
    // the plain line in between, and index 4 keeps its leading blanks and loses those at the end.
    EXPECT_EQ(linha_log(*w, 2), QStringLiteral("100%"));
    EXPECT_EQ(linha_log(*w, 4), QStringLiteral("  OK copiado"));
    abrir_gate(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->barra()->value() == 1000; }, 10000));
    // The bar is full but the run is not over: the step "Pronto" is just a line of output, and
    // what ends the run is the end of the process.
    EXPECT_TRUE(w->rodando());
    EXPECT_EQ(w->rotulo_status()->text(), QStringLiteral("Pronto"));
    // The details button shows and hides the log.
    EXPECT_FALSE(w->visor_log()->isVisible());
    QTest::mouseClick(w->botao_detalhes(), Qt::LeftButton);
    EXPECT_TRUE(w->visor_log()->isVisible());
    EXPECT_EQ(w->botao_detalhes()->text(), QStringLiteral("Esconder detalhes"));
    QTest::mouseClick(w->botao_detalhes(), Qt::LeftButton);
    EXPECT_FALSE(w->visor_log()->isVisible());
    EXPECT_EQ(w->botao_detalhes()->text(), QStringLiteral("Mostrar detalhes"));
    abrir_gate(3);
    ASSERT_TRUE(esperar_fim(*w));
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::PRONTO);
    // A last line without a line break is still waiting in the buffer when the process ends, and
    // it has to be added to the log then or it would be lost.
    EXPECT_EQ(w->log().back(), QStringLiteral("sem fim de linha"));
    // The log file holds what the log keeps, with a final line break.
    QStringList esperado;
    for (const auto& l : w->log()) esperado << l;
    EXPECT_EQ(QString::fromStdString(ler_arquivo(home() / "TAVIX" / "data" / "instalacao_linux.log")),
              esperado.join(u'\n') + u'\n');
    // The log on screen has the same lines as the file, without the final line break.
    EXPECT_EQ(w->visor_log()->toPlainText(), esperado.join(u'\n'));
}

TEST_F(Assistente, TheLogKeepsItsLastFiveThousandLines) {
    auto w = novo(script("for i in $(seq 1 6000); do echo \"linha $i\"; done\n"));
    ate_instalar(*w);
    ASSERT_TRUE(esperar_fim(*w));
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::PRONTO);
    ASSERT_EQ(w->log().size(), 5000u);
    EXPECT_EQ(w->log().front(), QStringLiteral("linha 1001"));
    EXPECT_EQ(w->log().back(), QStringLiteral("linha 6000"));
    // The text view is limited too: each of its blocks is one line, so it must match the log and
    // not grow with the output.
    EXPECT_EQ(w->visor_log()->blockCount(), 5000);
    const auto arquivo = linhas_de(ler_arquivo(home() / "TAVIX" / "data" / "instalacao_linux.log"));
    ASSERT_EQ(arquivo.size(), 5000u);
    EXPECT_EQ(arquivo.front(), "linha 1001");
}

TEST_F(Assistente, FailedRunsEndOnceWithTheScriptsOwnReason) {
    struct Caso {
        std::string corpo;
        QString motivo;
    };
    // The reason shown is the last line the script printed that is not blank, so the empty lines
    // after "Erro: disco cheio" are skipped. A script that printed nothing leaves its exit code as
    // the reason, and the wizard's own "$ bash" line does not count. One killed by a signal has no
    // exit code of its own and gives -1.
    const std::vector<Caso> casos = {
        {"echo '== Programa'\necho 'Erro: disco cheio'\necho\necho '   '\nexit 3\n", QStringLiteral("Erro: disco cheio")},
        {"exit 3\n", QStringLiteral("código 3")},
        {"echo 'vou cair'\nkill -9 $$\n", QStringLiteral("vou cair")},
        {"kill -9 $$\n", QStringLiteral("código -1")},
    };
    int n = 0;
    for (const auto& c : casos) {
        auto w = novo(script(c.corpo));
        // Counts the end signals from before the run starts, so that an early or repeated one
        // cannot be missed.
        QSignalSpy fins(w.get(), &AssistenteInstalacao::execucao_terminou);
        ate_instalar(*w);
        ASSERT_TRUE(esperar_fim(*w));
        QTest::qWait(300);  // a crash is reported twice by Qt: the second report changes nothing
        ASSERT_EQ(fins.size(), 1) << c.motivo.toStdString();
        EXPECT_FALSE(fins[0][0].toBool());
        EXPECT_EQ(fins[0][1].toString(), c.motivo);
        // A failure stays on the installing page, with its title, status and button changed,
        // instead of moving to the last page.
        EXPECT_EQ(w->pagina(), AssistenteInstalacao::INSTALANDO);
        EXPECT_EQ(w->titulo_instalando()->text(), QStringLiteral("A instalação não terminou"));
        EXPECT_EQ(w->rotulo_status()->text(), c.motivo);
        EXPECT_EQ(w->rotulo_status()->objectName(), QStringLiteral("erro"));
        EXPECT_TRUE(w->visor_log()->isVisible());
        EXPECT_EQ(w->botao_detalhes()->text(), QStringLiteral("Esconder detalhes"));
        EXPECT_EQ(w->botao_primario()->text(), QStringLiteral("Tentar de novo"));
        EXPECT_TRUE(w->botao_primario()->isEnabled());
        // The wizard's own exit code is 1 for each of these failures, whatever number the script
        // ended with.
        EXPECT_EQ(w->codigo_saida(), 1);
        const auto log = linhas_de(ler_arquivo(home() / "TAVIX" / "data" / "instalacao_linux.log"));
        ASSERT_FALSE(log.empty());
        // rfind with position 0 looks at the start of the text only, so this asks whether the line
        // begins with "$ bash ". The log file is written for failed runs too.
        EXPECT_EQ(log[0].rfind("$ bash ", 0), 0u);
        // One picture is enough: n is 0 just in the first case.
        if (n++ == 0) QTest::qWait(50), tavix::teste::salvar_captura(w.get(), QStringLiteral("instalador_falha"));
    }
}

TEST_F(Assistente, RetryGoesBackToTheOptionsAsTheyWereAndStartsAFreshLog) {
    const fs::path contador = base() / "tentativas";
    // The script counts its own runs in a file, since nothing else lasts from one process to the
    // next: the first run ends with 4 and the second with success.
    auto w = novo(script("echo x >> '" + contador.string() + "'\n"
                         "n=$(wc -l < '" + contador.string() + "')\n"
                         "echo \"tentativa $n\"\n"
                         "[ \"$n\" -ge 2 ] || exit 4\n"));
    ate_instalar(*w, /*steam=*/false, /*deps=*/true);
    ASSERT_TRUE(esperar_fim(*w));
    ASSERT_EQ(w->rotulo_status()->text(), QStringLiteral("tentativa 1"));
    // "Tentar de novo" leads back to the options and starts nothing, so the player can change a
    // box first; the next click on the button, now "Instalar", is what runs the script.
    QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::OPCOES);
    EXPECT_FALSE(w->caixa_steam()->isChecked());
    EXPECT_TRUE(w->caixa_dependencias()->isChecked());
    EXPECT_EQ(w->rotulo_status()->objectName(), QStringLiteral("subtitulo"));
    EXPECT_EQ(w->titulo_instalando()->text(), QStringLiteral("Instalando…"));
    // What the failed run left behind is cleared on the way back, before the next run starts: the
    // bar, both forms of the log and the error look of the status line.
    EXPECT_EQ(w->barra()->value(), 0);
    EXPECT_TRUE(w->log().empty());
    EXPECT_TRUE(w->visor_log()->toPlainText().isEmpty());
    EXPECT_EQ(w->botao_primario()->text(), QStringLiteral("Instalar"));
    QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
    ASSERT_TRUE(esperar_fim(*w));
    EXPECT_EQ(w->pagina(), AssistenteInstalacao::PRONTO);
    // Just the command and the second run's line: none of the first attempt is left. The command
    // still carries "--sem-steam", so the unchecked box survived the failure.
    ASSERT_EQ(w->log().size(), 2u);
    EXPECT_TRUE(w->log()[0].endsWith(QStringLiteral("--sem-steam")));
    EXPECT_EQ(w->log()[1], QStringLiteral("tentativa 2"));
    EXPECT_EQ(w->codigo_saida(), 0);
}

TEST_F(Assistente, DonePageHintsFollowTheSteamBoxAndTheMarker) {
    struct Caso {
        bool steam;
        std::string corpo;
        QString primeira;
    };
    // The update hint closes the list in each case. It takes its address from the program's own
    // constant, so a change of address needs no change here.
    const QString atualizar = QStringLiteral("Para atualizar: baixe o TAVIX.AppImage novo em ") +
                              QLatin1String(il::PAGINA_DOWNLOAD_LINUX) +
                              QStringLiteral(" e abra. Ele se atualiza sozinho, sem mexer nos seus jogos.");
    // With the box off the Steam hint is left out even though the script printed the line about
    // Steam. With it on, that line decides between "find it in the library" and "add it by hand".
    const std::vector<Caso> casos = {
        {false, "echo 'OK TAVIX adicionado; aparece na Steam'\n", atualizar},
        {true, "echo 'OK TAVIX adicionado; aparece na Steam'\n",
         QStringLiteral("Na Steam: Biblioteca > Não-Steam > TAVIX. Volte ao modo Jogo e abra por lá.")},
        {true, "echo '-- fora do SteamOS'\n",
         QStringLiteral("Para o modo Jogo: na Steam, Jogos > Adicionar um jogo não-Steam > marque TAVIX.")},
    };
    for (const auto& c : casos) {
        auto w = novo(script(c.corpo));
        ate_instalar(*w, c.steam);
        ASSERT_TRUE(esperar_fim(*w));
        ASSERT_EQ(w->pagina(), AssistenteInstalacao::PRONTO);
        const QStringList dicas = w->dicas()->text().split(u'\n');
        EXPECT_EQ(dicas.first(), c.primeira);
        EXPECT_EQ(dicas.last(), atualizar);
        EXPECT_EQ(dicas.size(), c.steam ? 2 : 1);
        EXPECT_EQ(w->texto_pronto()->text(),
                  QStringLiteral("O TAVIX está em %1. Ele já aparece no menu de aplicativos, em Jogos.").arg(q(home() / "TAVIX")));
    }
}

// A run that ends well but warned on "--" lines (a step it could not do, as with RetroArch
// asked for and no flatpak) says so under the hints, one line per warning, as the player's
// next step; a run without warnings shows no such list, and each run lists its own.
TEST_F(Assistente, DonePageListsTheScriptsWarningsUnderTheHints) {
    const QString steam = QStringLiteral("Para o modo Jogo: na Steam, Jogos > Adicionar um jogo não-Steam > marque TAVIX.");
    struct Caso {
        std::string corpo;
        QString avisos;
    };
    // The second warning comes indented, coloured and ended by "\r\n", and must still be
    // recognised and listed without any of it. The "--" with nothing after it gives no entry, and
    // a "--" in the middle of a line is not a warning.
    const std::vector<Caso> casos = {
        {"echo '== Dependências'\n"
         "echo '-- flatpak não encontrado: instale o RetroArch e o ProtonUp-Qt pela loja de aplicativos'\n"
         "echo 'OK atalho criado'\n"
         "echo '== Steam'\n"
         "printf '\\033[33m  -- a Steam não aceitou o atalho; adicione o TAVIX como jogo não-Steam\\033[0m\\r\\n'\n"
         "echo '--  '\n"
         "echo 'linha com -- no meio'\n"
         "echo '== Pronto'\n",
         QStringLiteral("O instalador avisou:\n"
                        "•  flatpak não encontrado: instale o RetroArch e o ProtonUp-Qt pela loja de aplicativos\n"
                        "•  a Steam não aceitou o atalho; adicione o TAVIX como jogo não-Steam")},
        {"echo '== Pronto'\necho 'OK TAVIX instalado'\n", QString()},
    };
    bool foto = false;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.avisos.toStdString());
        auto w = novo(script(c.corpo));
        ate_instalar(*w);
        ASSERT_TRUE(esperar_fim(*w));
        ASSERT_EQ(w->pagina(), AssistenteInstalacao::PRONTO);
        EXPECT_EQ(w->dicas()->text().split(u'\n').first(), steam) << "the hints stay as they are";
        EXPECT_EQ(w->avisos()->text(), c.avisos);
        EXPECT_EQ(w->avisos()->isVisible(), !c.avisos.isEmpty());
        // Plain text, so that characters in the script's messages are shown as they are and not
        // read as markup.
        EXPECT_EQ(w->avisos()->textFormat(), Qt::PlainText);
        if (!c.avisos.isEmpty() && !foto) {
            foto = true;
            QTest::qWait(50);
            tavix::teste::salvar_captura(w.get(), QStringLiteral("instalador_pronto_avisos"));
        }
    }
    // A retry lists only what its own run warned about.
    const fs::path contador = base() / "tentativas";
    // The same counting script as in the retry test, but with the attempt's number inside the
    // warning, so a warning kept from the first run would show up by its number.
    auto w = novo(script("echo x >> '" + contador.string() + "'\n"
                         "n=$(wc -l < '" + contador.string() + "')\n"
                         "echo \"-- aviso da tentativa $n\"\n"
                         "[ \"$n\" -ge 2 ] || exit 4\n"));
    ate_instalar(*w);
    ASSERT_TRUE(esperar_fim(*w));
    ASSERT_EQ(w->pagina(), AssistenteInstalacao::INSTALANDO);
    // The first click returns to the options and the second starts the run.
    QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
    QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
    ASSERT_TRUE(esperar_fim(*w));
    ASSERT_EQ(w->pagina(), AssistenteInstalacao::PRONTO);
    EXPECT_EQ(w->avisos()->text(), QStringLiteral("O instalador avisou:\n•  aviso da tentativa 2"));
}

// Many warnings on the done page, at the window's size as it opens: the page scrolls, every
// warning keeps its whole height, and the last one comes into view at the end of the scroll.
TEST_F(Assistente, DonePageWithManyWarningsScrollsToTheLastOne) {
    std::string corpo = "echo '== Dependências'\n";
    // Fourteen warnings, each long enough to be likely to wrap, to fill more than the page can
    // show.
    for (int i = 1; i <= 14; ++i)
        corpo += "echo '-- aviso " + std::to_string(i) +
                 ": o passo não deu certo; veja o registro da instalação e tente de novo mais tarde'\n";
    corpo += "echo '== Pronto'\n";
    auto w = novo(script(corpo));
    ate_instalar(*w);
    ASSERT_TRUE(esperar_fim(*w));
    ASSERT_EQ(w->pagina(), AssistenteInstalacao::PRONTO);
    // Lets the pending layout work finish, since the sizes read below would otherwise be those
    // from before the texts were set.
    QCoreApplication::processEvents();
    QLabel* avisos = w->avisos();
    ASSERT_TRUE(avisos->isVisible());
    ASSERT_TRUE(avisos->text().endsWith(QStringLiteral("aviso 14: o passo não deu certo; veja o registro da "
                                                        "instalação e tente de novo mais tarde")));
    // heightForWidth gives the height that the wrapped text needs at the label's present width. A
    // smaller label would mean that the layout squeezed the list instead of letting the page
    // scroll.
    EXPECT_GE(avisos->height(), avisos->heightForWidth(avisos->width())) << "the list is cut";
    QScrollArea* area = w->rolagem_pronto();
    ASSERT_TRUE(area);
    ASSERT_TRUE(area->widget()->isAncestorOf(avisos));
    EXPECT_TRUE(area->widget()->isAncestorOf(w->cartao_configuracao()));
    QScrollBar* barra = area->verticalScrollBar();
    EXPECT_GT(barra->maximum(), 0) << "this content is taller than the page";
    EXPECT_TRUE(barra->isVisible());
    QTest::qWait(50);
    tavix::teste::salvar_captura(w.get(), QStringLiteral("instalador_pronto_muitos_avisos"));
    barra->setValue(barra->maximum());
    QCoreApplication::processEvents();
    // The list's last line, at its foot, is inside the visible part of the page.
    const int pe = avisos->mapTo(area->viewport(), QPoint(0, avisos->height())).y();
    // pe is the foot of the list measured in the visible area, so the last line lies between pe -
    // linha and pe. With a foot at 390, lines of 18 and an area 400 high it runs from 372 to 390
    // and is fully in view.
    const int linha = avisos->fontMetrics().lineSpacing();
    EXPECT_GE(pe - linha, 0) << "the last warning comes into view";
    EXPECT_LE(pe, area->viewport()->height()) << "the last warning comes into view";
    QTest::qWait(50);
    tavix::teste::salvar_captura(w.get(), QStringLiteral("instalador_pronto_muitos_avisos_fim"));
}

// The configuration card says which file it asks for, what it is for and where it goes.
TEST_F(Assistente, TheConfigurationCardNamesTheFileAndWhatItIsFor) {
    auto w = novo(script("exit 0\n"));
    ate_instalar(*w);
    ASSERT_TRUE(esperar_fim(*w));
    ASSERT_TRUE(w->cartao_configuracao()->isVisible());
    QStringList textos;
    for (auto* l : w->cartao_configuracao()->findChildren<QLabel*>())
        if (l->isVisible()) textos << l->text();
    // A label that is visible but has no text would leave a gap in the card, so an unused one has
    // to be hidden.
    EXPECT_FALSE(textos.contains(QString())) << "no empty line in the card";
    EXPECT_EQ(textos.value(0), QStringLiteral("Falta o arquivo de configuração"));
    // The path in the text is the data folder of the install just made, so a player who copies the
    // file by hand knows where it goes.
    EXPECT_EQ(w->texto_configuracao()->text(),
              QStringLiteral("Quem passou o TAVIX para você manda junto o arquivo tavix_bootstrap.json: é a "
                             "configuração que liga o TAVIX aos servidores. Sem ele o TAVIX abre, mas não mostra o "
                             "catálogo nem baixa jogos. Escolha o arquivo para copiá-lo para %1. Dá para fazer isso "
                             "depois, copiando o arquivo para essa pasta.")
                  .arg(q(home() / "TAVIX" / "data")));
    EXPECT_TRUE(w->texto_configuracao()->isVisible());
}

TEST_F(Assistente, TheConfigurationCopyIsPrivateAndTheCardGoesAfterIt) {
    auto w = novo(script("exit 0\n"));
    ate_instalar(*w);
    ASSERT_TRUE(esperar_fim(*w));
    // The card shows because the script here put no tavix_bootstrap.json in the data folder.
    ASSERT_TRUE(w->cartao_configuracao()->isVisible());
    QPushButton* escolher = nullptr;
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Escolher o arquivo…")) escolher = b;
    ASSERT_TRUE(escolher);
    tavix::teste::salvar_captura(w.get(), QStringLiteral("instalador_pronto_configuracao"));

    // A file that cannot be read: the hints give way to the error and the card stays.
    escolhas = {q(base() / "nao-existe.json")};
    QTest::mouseClick(escolher, Qt::LeftButton);
    // Title, starting folder and filter, as the file picker received them. The folder picker was
    // not opened in this test, so nothing comes before them.
    EXPECT_EQ(titulos, (QStringList{"tavix_bootstrap.json", q(home()), "Configuração do TAVIX (*.json)"}));
    EXPECT_TRUE(w->dicas()->text().startsWith(QStringLiteral("Não consegui copiar: ")));
    EXPECT_TRUE(w->cartao_configuracao()->isVisible());
    // Cancelled: nothing.
    QTest::mouseClick(escolher, Qt::LeftButton);
    EXPECT_TRUE(w->cartao_configuracao()->isVisible());

    const std::string conteudo = "{\"proxy\": \"https://p\", \"chave\": \"segredo\"}";
    // The source is made readable by everyone, so the copy's 0600 has to be set by the wizard and
    // cannot come from the file it was copied from.
    escrever_arquivo(base() / "minha.json", conteudo);
    ::chmod((base() / "minha.json").c_str(), 0644);
    escolhas = {q(base() / "minha.json")};
    QTest::mouseClick(escolher, Qt::LeftButton);
    EXPECT_FALSE(w->cartao_configuracao()->isVisible());
    const fs::path copia = home() / "TAVIX" / "data" / "tavix_bootstrap.json";
    EXPECT_EQ(ler_arquivo(copia), conteudo);
    struct stat st{};
    ASSERT_EQ(::stat(copia.c_str(), &st), 0);
    // Masks off the file type bits and compares the permissions alone: read and write for the
    // owner, nothing for the others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Looks for leftovers: a temporary file from the copy, or from the failed attempt before it,
    // would appear beside the two expected names.
    for (const auto& e : fs::directory_iterator(copia.parent_path()))
        EXPECT_TRUE(e.path().filename() == "tavix_bootstrap.json" || e.path().filename() == "instalacao_linux.log")
            << e.path();

    // With the file already there, a new run's done page has no card.
    auto w2 = novo(script("exit 0\n"));
    ate_instalar(*w2);
    ASSERT_TRUE(esperar_fim(*w2));
    EXPECT_FALSE(w2->cartao_configuracao()->isVisible());
}

// A data folder that takes no writes: the hints say why in the player's language.
TEST_F(Assistente, ACopyRefusedByItsFolderSaysWhyInThePlayersLanguage) {
    auto w = novo(script("exit 0\n"));
    ate_instalar(*w);
    ASSERT_TRUE(esperar_fim(*w));
    QPushButton* escolher = nullptr;
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Escolher o arquivo…")) escolher = b;
    ASSERT_TRUE(escolher);
    escrever_arquivo(base() / "minha.json", "{}");
    const fs::path data = home() / "TAVIX" / "data";
    fs::create_directories(data);
    // Takes away writing in the data folder after the install has ended, because the run itself
    // writes its log there. When the machine cannot provide such a folder the test is skipped and
    // not failed.
    tavix::teste::PastaSoLeitura so_leitura(data);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    if (!fs::is_directory(data)) GTEST_SKIP() << "no read-only folder here";
    // Permission bits do not stop root, so under root the refusal expected is that of a read-only
    // place, and the reason shown has other words.
    const bool root = ::geteuid() == 0;
    for (const auto& [lingua, texto] : {std::pair{"en", root ? "I couldn't copy it: read-only" : "I couldn't copy it: no permission"},
                                        std::pair{"es", root ? "No pude copiarlo: solo lectura" : "No pude copiarlo: sin permiso"}}) {
        SCOPED_TRACE(lingua);
        // The language changes for the click alone, since the message is worded at that moment. It
        // goes back to Portuguese before the checks, so that a failure does not leave another
        // language to the tests that follow.
        tavix::i18n::set_language(lingua);
        escolhas = {q(base() / "minha.json")};
        QTest::mouseClick(escolher, Qt::LeftButton);
        tavix::i18n::set_language("pt");
        EXPECT_EQ(w->dicas()->text(), QString::fromUtf8(texto));
        EXPECT_TRUE(w->cartao_configuracao()->isVisible());
    }
    // Neither attempt may leave a file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(data / "tavix_bootstrap.json"));
}

// A program that cannot be opened after the install: the hints say why in the player's
// language (the script made no program here, so the start is refused).
TEST_F(Assistente, AProgramThatCannotOpenSaysWhyInThePlayersLanguage) {
    auto w = novo(script("exit 0\n"));
    ate_instalar(*w);
    ASSERT_TRUE(esperar_fim(*w));
    // Only the start of each sentence is fixed, because the reason after it comes from the failed
    // start. The second click shows that the button still works after the first refusal.
    for (const auto& [lingua, inicio] : {std::pair{"en", "I couldn't open TAVIX: "}, std::pair{"es", "No pude abrir TAVIX: "}}) {
        SCOPED_TRACE(lingua);
        tavix::i18n::set_language(lingua);
        QTest::mouseClick(w->botao_primario(), Qt::LeftButton);
        tavix::i18n::set_language("pt");
        const QString texto = w->dicas()->text();
        EXPECT_TRUE(texto.startsWith(QString::fromUtf8(inicio))) << texto.toStdString();
        // The reason must be translated as well: a Portuguese word after the foreign opening would
        // mean that an inner message was passed on as it was.
        EXPECT_FALSE(texto.contains(QStringLiteral("Não foi possível"))) << texto.toStdString();
        EXPECT_FALSE(texto.contains(QStringLiteral("não"), Qt::CaseInsensitive)) << texto.toStdString();
    }
}

// ---- `main` ----

class AssistentePrincipal : public Assistente {
protected:
    // Runs `main` with `guiar` called on the wizard's window once the loop runs.
    int rodar_main(std::function<void(AssistenteInstalacao&)> guiar) {
        // The timer is set before il::main is entered and fires once its event loop turns, when
        // the window already exists. It hangs on the test's own QApplication, so il::main has to
        // work with the one that is already there.
        QTimer::singleShot(0, qApp, [guiar] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* a = qobject_cast<AssistenteInstalacao*>(w)) {
                    guiar(*a);
                    return;
                }
            }
            ADD_FAILURE() << "sem janela do assistente";
            // Without a window nobody would end the loop and the test would hang, so it leaves
            // with a code that the tests do not expect.
            QCoreApplication::exit(99);
        });
        // Writable arrays, because argv is made of char* and a string literal is const. The list
        // ends with a null pointer, as main's own does.
        char nome[] = "TAVIX Launcher";
        char flag[] = "--instalar";
        char* argv[] = {nome, flag, nullptr};
        return il::main(2, argv);
    }
};

TEST_F(AssistentePrincipal, AMissingScriptIsReportedWithoutAWindow) {
    // Two wrong values: a path that does not exist and one that is a folder. Both must be refused
    // like the missing variable further down.
    for (const fs::path& sh : {base() / "nao-existe.sh", base()}) {
        ::setenv("TAVIX_INSTALAR_SH", sh.c_str(), 1);
        testing::internal::CaptureStderr();
        // No arguments at all, not even the program's name: the check on the script has to come
        // before anything that would read argv.
        const int r = il::main(0, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAVIX: falta o instalar.sh (TAVIX_INSTALAR_SH)\n");
        EXPECT_EQ(r, 2);
    }
    ::unsetenv("TAVIX_INSTALAR_SH");
    testing::internal::CaptureStderr();
    EXPECT_EQ(il::main(0, nullptr), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TAVIX: falta o instalar.sh (TAVIX_INSTALAR_SH)\n");
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(qobject_cast<AssistenteInstalacao*>(w));
}

TEST_F(AssistentePrincipal, ClosingBeforeOrAfterAFailedRunExitsWithOne) {
    ::setenv("TAVIX_INSTALAR_SH", script("echo 'Erro: não deu'\nexit 3\n").c_str(), 1);
    EXPECT_EQ(rodar_main([](AssistenteInstalacao& w) { w.close(); }), 1);
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("TAVIX"));
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("tavix"));
    const int r = rodar_main([](AssistenteInstalacao& w) {
        // Closes the window from inside the end signal, so the run must already count as finished
        // when the signal is sent; otherwise the close would be refused as it is during a run, and
        // the loop would not end.
        QObject::connect(&w, &AssistenteInstalacao::execucao_terminou, &w, [&w](bool ok, const QString&) {
            EXPECT_FALSE(ok);
            w.close();
        });
        ate_instalar(w);
    });
    EXPECT_EQ(r, 1);
}

// The wizard speaks Portuguese, and so does Qt's own folder picker it opens ("Escolher outra
// pasta…"): its buttons and labels come from Qt's translation, loaded at the start.
TEST_F(AssistentePrincipal, QtsOwnFolderPickerSpeaksPortuguese) {
    ::setenv("TAVIX_INSTALAR_SH", script("exit 0\n").c_str(), 1);
    QString cancelar, procurar_em;
    const int r = rodar_main([&](AssistenteInstalacao& w) {
        w.avancar();
        ASSERT_EQ(w.pagina(), AssistenteInstalacao::PASTA);
        QPushButton* outra = nullptr;
        for (auto* b : w.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Escolher outra pasta…")) outra = b;
        ASSERT_TRUE(outra);
        // The picker is modal and runs its own event loop, so the code after the click does not go
        // on until it is answered. This timer keeps firing inside that loop and answers it from
        // there.
        auto* vigia = new QTimer(&w);
        // vigia is captured by value because the function that declares it has returned by the
        // time the timer fires; the texts belong to the test and can be held by reference.
        QObject::connect(vigia, &QTimer::timeout, &w, [&, vigia] {
            auto* dialogo = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // The timer may fire before the picker is on screen; it just tries again 10 ms later.
            if (!dialogo || !dialogo->isVisible()) return;
            vigia->stop();
            if (auto* caixa = dialogo->findChild<QDialogButtonBox*>())
                if (auto* b = caixa->button(QDialogButtonBox::Cancel)) cancelar = b->text();
            // "lookInLabel" is the name that Qt gives to this label in its own dialog. A dialog
            // drawn by the desktop would not have it, and the text would stay empty.
            if (auto* l = dialogo->findChild<QLabel*>(QStringLiteral("lookInLabel"))) procurar_em = l->text();
            tavix::teste::salvar_captura(dialogo, QStringLiteral("instalador_escolher_pasta"));
            dialogo->reject();
            // The wizard is closed on a later turn, once the picker has been dismissed, and not
            // from within the code that is answering it.
            QTimer::singleShot(0, &w, [&w] { w.close(); });
        });
        vigia->start(10);
        // The picker runs its own loop until it is answered.
        QTimer::singleShot(0, outra, [outra] { outra->click(); });
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(cancelar, QStringLiteral("Cancelar"));
    EXPECT_EQ(procurar_em, QStringLiteral("Procurar em:"));
}

// Before any language is stored the wizard speaks the system's (LC_ALL, LC_MESSAGES, LANG):
// English, Spanish, or Portuguese for any other.
TEST_F(AssistentePrincipal, TheWizardSpeaksTheSystemsLanguage) {
    ::setenv("TAVIX_INSTALAR_SH", script("exit 0\n").c_str(), 1);
    const char* antes = std::getenv("LC_ALL");
    // Copied because the pointer from getenv may stop being valid once setenv changes the
    // variable. From then on the pointer is used just to tell "was set", even to an empty text,
    // from "was not set".
    const std::string guardado = antes ? antes : "";
    struct Caso {
        const char* lc_all;
        const char* lang;
        QString titulo, primeira_etapa;
    };
    // LC_ALL comes before LANG when it is not empty. An empty one is passed over, so the second
    // case follows LANG into Spanish. In the third, French is not a language of the wizard and
    // gives Portuguese; it does not fall through to the English in LANG.
    const Caso casos[] = {
        {"en_US.UTF-8", "pt_BR.UTF-8", QStringLiteral("Install TAVIX"), QStringLiteral("Welcome")},
        {"", "es_ES.UTF-8", QStringLiteral("Instalar TAVIX"), QStringLiteral("Bienvenida")},
        {"fr_FR.UTF-8", "en_US.UTF-8", QStringLiteral("Instalar o TAVIX"), QStringLiteral("Boas-vindas")},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(std::string(c.lc_all) + " / " + c.lang);
        ::setenv("LC_ALL", c.lc_all, 1);
        ::setenv("LANG", c.lang, 1);
        QString titulo, etapa;
        const int r = rodar_main([&](AssistenteInstalacao& w) {
            titulo = w.windowTitle();
            if (!w.rotulos_etapas().empty()) etapa = w.rotulos_etapas().front()->text();
            w.close();
        });
        EXPECT_EQ(r, 1);
        EXPECT_EQ(titulo, c.titulo);
        // Compares the end alone, because the label begins with the stage's number and some
        // blanks.
        EXPECT_TRUE(etapa.endsWith(c.primeira_etapa)) << etapa.toStdString();
    }
    if (antes) ::setenv("LC_ALL", guardado.c_str(), 1);
    else ::unsetenv("LC_ALL");
    ::setenv("LANG", "C.UTF-8", 1);
    tavix::i18n::set_language("pt");
}

TEST_F(AssistentePrincipal, OpeningStartsTheInstalledProgramDetachedAndQuits) {
    tavix::teste::CaixaDeInstalacao caixa;
    const fs::path f = home() / "TAVIX";
    // The stand-in script installs a fake TAVIX.AppImage that records how it was started.
    caixa.programa_falso(base() / "modelo", "appimage");
    ::setenv("TAVIX_INSTALAR_SH",
             script("mkdir -p '" + f.string() + "' && cp '" + (base() / "modelo").string() + "' '" +
                    (f / "TAVIX.AppImage").string() + "'\n")
                 .c_str(),
             1);
    ::setenv("TAVIX_APPIMAGE", "", 1);
    ::setenv("TAVIX_TESTE_DORMIR", "20", 1);
    // What points into a mounted AppImage must not reach the program.
    ::setenv("APPDIR", "/tmp/.mount_x", 1);
    ::setenv("PYTHONHOME", "/tmp/.mount_x/usr", 1);
    ::setenv("_PYI_APPLICATION_HOME_DIR", "/tmp/.mount_x", 1);
    ::setenv("LD_LIBRARY_PATH_ORIG", "/tmp/.mount_x/usr/lib:/usr/lib/tavix-teste", 1);

    // Starts at -1 so that a start signal that never comes is told apart from one that comes at 0
    // ms.
    QElapsedTimer relogio;
    qint64 iniciado = -1;
    const int r = rodar_main([&](AssistenteInstalacao& w) {
        QObject::connect(&w, &AssistenteInstalacao::programa_iniciado, &w, [&] { iniciado = relogio.elapsed(); });
        QObject::connect(&w, &AssistenteInstalacao::execucao_terminou, &w, [&w](bool ok, const QString&) {
            EXPECT_TRUE(ok);
            // Waits for the next turn of the loop, so that the wizard has finished its own work at
            // the end of the run and the button has become "Abrir o TAVIX" before it is clicked.
            QTimer::singleShot(0, &w, [&w] {
                EXPECT_EQ(w.botao_primario()->text(), QStringLiteral("Abrir o TAVIX"));
                QTest::mouseClick(w.botao_primario(), Qt::LeftButton);
            });
        });
        relogio.start();
        ate_instalar(w);
    });
    const qint64 fim = relogio.elapsed();
    EXPECT_EQ(r, 0);
    ASSERT_GE(iniciado, 0);
    // The signal comes first, and il::main returns at least 290 ms after it: the window does not
    // vanish in the instant the program starts.
    EXPECT_GE(fim - iniciado, 290);

    // The program is on its own by now and il::main has returned, so the only sign of it is the
    // record it writes when it starts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return caixa.pid("appimage").has_value(); }, 10000));
    const int pid = *caixa.pid("appimage");
    EXPECT_EQ(caixa.argv("appimage"), std::vector<std::string>{});
    EXPECT_EQ(caixa.cwd("appimage"), f.string());
    // Its own session, only descriptors 0 to 2, all on /dev/null.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    // A process whose session number equals its own number leads that session, so closing the
    // wizard's terminal or session does not take the program with it.
    EXPECT_EQ(::getsid(pid), pid);
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(e.path().filename().string() + " " + fs::read_symlink(e.path()).string());
    // The order in which a folder is listed is not defined, so the entries are sorted before they
    // are compared.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
    // The environment: TAVIX_RAIZ set, none of the AppImage's variables.
    std::map<std::string, std::string> env;
    {
        std::ifstream e("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        // Entries in /proc/PID/environ end in a zero byte, not a line break, so a value with line
        // breaks stays whole. Each is split at its first "=", as a value may hold others.
        for (std::string kv; std::getline(e, kv, '\0');) {
            const auto igual = kv.find('=');
            if (igual != std::string::npos) env[kv.substr(0, igual)] = kv.substr(igual + 1);
        }
    }
    EXPECT_EQ(env["TAVIX_RAIZ"], f.string());
    // The saved value was "/tmp/.mount_x/usr/lib:/usr/lib/tavix-teste": the entry inside the
    // AppImage is gone and the other one is back under the usual name.
    EXPECT_EQ(env["LD_LIBRARY_PATH"], "/usr/lib/tavix-teste");
    for (const auto& n : il::HERDADAS) {
        // LD_LIBRARY_PATH is on the list of names to drop, but it is set again from the saved
        // value, as checked just above, so it is the one exception.
        if (n != "LD_LIBRARY_PATH") {
            EXPECT_FALSE(env.count(std::string(n))) << n;
        }
    }
    EXPECT_FALSE(env.count("_PYI_APPLICATION_HOME_DIR"));
    EXPECT_FALSE(env.count("TAVIX_NO_TERMINAL"));
    ::kill(pid, SIGKILL);
}

// ---- The real script, all five pages ----

// The real script where flatpak is missing and outside SteamOS: the done page lists its two
// warnings, and the status line its last words, in the player's language.
TEST_F(Assistente, TheScriptsWarningsOnTheLastPageInEnglishAndSpanish) {
    // The language, the full text of the warning list in it, and the start of the last status
    // line, which ends with the install folder.
    struct Caso {
        const char* lingua;
        QString avisos, final;
    };
    const Caso casos[] = {
        {"en",
         QStringLiteral("The installer said:\n"
                        "•  flatpak not found: install RetroArch and ProtonUp-Qt from the app store\n"
                        "•  outside SteamOS: add TAVIX to Steam as a non-Steam game"),
         QStringLiteral("OK TAVIX installed in ")},
        {"es",
         QStringLiteral("El instalador avisó:\n"
                        "•  flatpak no encontrado: instale RetroArch y ProtonUp-Qt desde la tienda de aplicaciones\n"
                        "•  fuera de SteamOS: agregue TAVIX a Steam como juego que no es de Steam"),
         QStringLiteral("OK TAVIX instalado en ")},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        // A fresh box for each language, so the second run is a first install too and not an
        // update of the one before.
        tavix::teste::CaixaDeInstalacao caixa;
        // The box comes with a fake of both commands; with them gone and the PATH limited to the
        // box, the real script takes the two branches that warn.
        fs::remove(caixa.falsos() / "flatpak");
        fs::remove(caixa.falsos() / "steamos-add-to-steam");
        ::setenv("HOME", caixa.home().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", caixa.conf().c_str(), 1);
        ::setenv("XDG_DATA_HOME", caixa.dados().c_str(), 1);
        ::setenv("PATH", caixa.path().c_str(), 1);
        // Set before the window is built, so that its fixed texts as well as the script's lines
        // are in this language.
        tavix::i18n::set_language(c.lingua);
        auto f = fontes();
        // The wizard's home and the HOME that the script sees must be the same folder, or the
        // folder offered and the one the script works with would belong to different homes.
        f.home = caixa.home();
        AssistenteInstalacao w(QString(), caixa.programa() / "instalar.sh", tavix::paths::ASSETS_DIR, f);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        // The third step starts the run, with both boxes as they come: the warnings about flatpak
        // and Steam need them checked.
        w.avancar();
        w.avancar();
        w.avancar();
        ASSERT_EQ(w.pagina(), AssistenteInstalacao::INSTALANDO);
        ASSERT_TRUE(esperar_fim(w, 60000));
        ASSERT_EQ(w.pagina(), AssistenteInstalacao::PRONTO) << w.rotulo_status()->text().toStdString();
        EXPECT_EQ(w.avisos()->text(), c.avisos);
        // The status line is translated while the log, checked next, keeps the Portuguese that the
        // script printed, so the wording happens on display and not on arrival.
        EXPECT_EQ(w.rotulo_status()->text(), c.final + q(caixa.home() / "TAVIX"));
        // The log keeps what the script printed.
        EXPECT_NE(std::find(w.log().begin(), w.log().end(),
                            QStringLiteral("-- fora do SteamOS: adicione o TAVIX na Steam como jogo não-Steam")),
                  w.log().end());
        QTest::qWait(50);
        tavix::teste::salvar_captura(&w, QStringLiteral("instalador_avisos_") + QLatin1String(c.lingua));
    }
    tavix::i18n::set_language("pt");
}

TEST_F(Assistente, TheRealInstallScriptThroughAllFivePages) {
    tavix::teste::CaixaDeInstalacao caixa;
    ::setenv("HOME", caixa.home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", caixa.conf().c_str(), 1);
    ::setenv("XDG_DATA_HOME", caixa.dados().c_str(), 1);
    ::setenv("PATH", caixa.path().c_str(), 1);
    ::setenv("TAVIX_TESTE_DORMIR", "20", 1);
    auto f = fontes();
    f.home = caixa.home();
    AssistenteInstalacao w(QString(), caixa.programa() / "instalar.sh", tavix::paths::ASSETS_DIR, f);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    tavix::teste::salvar_captura(&w, QStringLiteral("instalador_real_1"));
    w.avancar();
    // The box's home has no earlier install and the media folder is empty, so the home folder is
    // the single choice.
    ASSERT_EQ(radios(w), QStringList{QStringLiteral("Pasta pessoal")});
    QTest::qWait(50);
    EXPECT_TRUE(w.grupo_pastas()->button(0)->isVisible());
    tavix::teste::salvar_captura(&w, QStringLiteral("instalador_real_2"));
    w.avancar();
    QTest::qWait(50);
    tavix::teste::salvar_captura(&w, QStringLiteral("instalador_real_3"));
    // Watches from before the run starts, so that the success flag and the reason can be read
    // after it.
    QSignalSpy fins(&w, &AssistenteInstalacao::execucao_terminou);
    w.avancar();
    ASSERT_EQ(w.pagina(), AssistenteInstalacao::INSTALANDO);
    QTest::mouseClick(w.botao_detalhes(), Qt::LeftButton);
    QTest::qWait(50);
    tavix::teste::salvar_captura(&w, QStringLiteral("instalador_real_4"));
    ASSERT_TRUE(esperar_fim(w, 60000));
    ASSERT_EQ(fins.size(), 1);
    // On failure this prints the script's own reason, which says more than a wrong page would.
    ASSERT_TRUE(fins[0][0].toBool()) << fins[0][1].toString().toStdString();
    ASSERT_EQ(w.pagina(), AssistenteInstalacao::PRONTO);
    QTest::qWait(50);
    tavix::teste::salvar_captura(&w, QStringLiteral("instalador_real_5"));

    const fs::path pasta = caixa.home() / "TAVIX";
    // Uses the program's own test of what counts as an install, so the script and the launcher
    // have to agree on the files.
    EXPECT_TRUE(tavix::paths::instalacao_valida(pasta));
    // This hint, and not the one about adding it by hand, shows that the box's fake Steam command
    // was found and the script reported success with it.
    EXPECT_EQ(w.dicas()->text().split(u'\n').first(),
              QStringLiteral("Na Steam: Biblioteca > Não-Steam > TAVIX. Volte ao modo Jogo e abra por lá."));
    const std::string log = ler_arquivo(pasta / "data" / "instalacao_linux.log");
    // All seven steps must have been printed, in Portuguese, as the wizard knows them. Their
    // presence is checked here, not their order.
    for (const char* p : {"== Onde instalar", "== Programa", "== Estrutura", "== Atalho", "== Dependências",
                          "== Steam", "== Pronto"})
        EXPECT_NE(log.find(p), std::string::npos) << p;
    // The install has to work without asking for administrator rights: the fake sudo recorded no
    // call.
    EXPECT_TRUE(caixa.chamadas("sudo").empty());

    // "Abrir o TAVIX" starts the installed copy, which opens the launcher on this install.
    QSignalSpy iniciado(&w, &AssistenteInstalacao::programa_iniciado);
    QTest::mouseClick(w.botao_primario(), Qt::LeftButton);
    // Read right after the click with no wait, so the signal has to be sent while the click is
    // being handled.
    ASSERT_EQ(iniciado.size(), 1);
    // Waits for the launcher and not for the AppImage: the installed copy has to get as far as
    // starting it, with the install folder in TAVIX_RAIZ and as its working folder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return caixa.pid("launcher").has_value(); }, 10000));
    EXPECT_EQ(caixa.argv("launcher"), std::vector<std::string>{});
    EXPECT_EQ(caixa.env("launcher")["TAVIX_RAIZ"], pasta.string());
    EXPECT_EQ(caixa.cwd("launcher"), pasta.string());
    ::kill(*caixa.pid("launcher"), SIGKILL);
}

}  // namespace
