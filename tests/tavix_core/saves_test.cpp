/*
 * Exercises the backup and restore of save folders on a temporary install with real files and
 * ZIPs. Folders with saves are listed as units, a backup zips a unit into a stamped version below
 * the destination, and a restore writes a version back after keeping the present state as an
 * "antes" version. The state file, the settings, the log and the destination's lock are shared by
 * these steps, so many tests check them too. The last tests run the operations in a child process
 * that is killed, paused or recorded at chosen system calls.
 */
#include "tavix_core/i18n.hpp"
#include "tavix_core/saves.hpp"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/pastas_de_saves.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/trava.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/mensagem_de_erro.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/pasta_so_leitura.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using teste::escrever_arquivo;
using teste::ler_arquivo;

// Name -> bytes of every entry of a ZIP, read back with libzip.
std::map<std::string, std::string> ler_zip(const fs::path& arquivo) {
    int erro = 0;
    zip_t* z = zip_open(arquivo.c_str(), ZIP_RDONLY, &erro);
    if (!z) ADD_FAILURE() << "zip ilegível: " << arquivo;
    std::map<std::string, std::string> r;
    // The failure above does not stop the test, since a function that returns a value cannot use
    // ASSERT. An empty map is returned, so the caller's comparison fails as well.
    if (!z) return r;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, zip_uint64_t(i), 0, &st);
        // Checked on each entry read, so the tests that open a version also verify that it was
        // compressed.
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
        // The size is the uncompressed one, so a single read fills the whole string.
        std::string bytes(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        zip_fread(f, bytes.data(), st.size);
        zip_fclose(f);
        r[st.name] = bytes;
    }
    // The archive was only read, so it is closed without trying to write anything.
    zip_discard(z);
    return r;
}

// Counts occurrences of the text, which equals the number of log lines while the text appears once
// in each.
int linhas_do_log_com(const std::string& trecho) {
    const std::string log = ler_arquivo(paths::LOG_FILE);
    int n = 0;
    for (std::size_t i = log.find(trecho); i != std::string::npos; i = log.find(trecho, i + 1)) ++n;
    return n;
}

// Paths and helpers over the temporary install. Nothing is kept between calls: units and versions
// are listed again from disk each time.
class Saves : public teste::InstalacaoTemporaria {
protected:
    fs::path saves() const { return raiz() / "saves"; }
    fs::path emus() const { return raiz() / "emulators"; }

    // Lists again on each call, so the unit carries the file count, size and signature of this
    // moment. Tests that change a save must ask for the unit again, or the backup would compare an
    // old signature.
    saves::Unidade unidade(const std::string& id) {
        for (auto& u : saves::unidades()) {
            if (u.id == id) return u;
        }
        ADD_FAILURE() << "sem a unidade " << id;
        return {};
    }
    // A version file with a stamp in the past.
    fs::path semear(const std::string& uid, const std::string& nome, const std::string& bytes) {
        // The folder name goes through the same conversion a backup uses, so a planted file lands
        // where the listing looks for it.
        const fs::path p = saves::destino() / saves::detail::nome_da_pasta(uid) / nome;
        escrever_arquivo(p, bytes);
        return p;
    }
    // Keeps the order of the listing, newest first, so back() is the oldest version.
    std::vector<std::string> nomes(const std::string& uid) {
        std::vector<std::string> r;
        for (const auto& v : saves::versoes(uid)) r.push_back(v.arquivo.filename().string());
        return r;
    }
};

// Turns a day of January 2020 into a version stamp: 3 gives "2020-01-03_10-00-00". A larger number
// is a newer version, and all of them are older than a backup made during the test.
std::string carimbo(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "2020-01-%02d_10-00-00", i);
    return b;
}

TEST_F(Saves, ListsEveryFolderWithFilesInOrderWithLabelsAndConsoles) {
    escrever_arquivo(saves() / "snes" / "Mario.srm", "1");
    escrever_arquivo(saves() / "dolphin" / "GC" / "card.raw", "22");
    escrever_arquivo(saves() / "Minha Pasta" / "a.sav", "333");
    escrever_arquivo(saves() / "linux" / "ppsspp" / "x.ini", "4");
    // Folders without a file anywhere below them must not become units, here in the save root and
    // below in an emulator's folder.
    fs::create_directories(saves() / "vazia" / "sub");
    escrever_arquivo(emus() / "ryujinx/portable/bis/user/save/0001/s.bin", "55");
    escrever_arquivo(emus() / "yuzu/user/nand/user/save/0002/s.bin", "6");
    fs::create_directories(emus() / "citron/user/nand/user/save");

    const auto us = saves::unidades();
    std::vector<std::string> ids;
    for (const auto& u : us) ids.push_back(u.id);
    // Folders of the save root come first, in byte order of their names, so "Minha Pasta" precedes
    // "dolphin" because capitals sort first. The emulator folders follow. The id uses the
    // lower-cased name, while the label keeps the player's spelling.
    EXPECT_EQ(ids, (std::vector<std::string>{"retrobat-minha pasta", "retrobat-dolphin",
                                             "retrobat-linux", "retrobat-snes", "ryujinx", "yuzu"}));
    EXPECT_EQ(us[0].rotulo, "Minha Pasta");
    EXPECT_EQ(us[0].consoles, (std::set<std::string>{"minha pasta"}));
    EXPECT_EQ(us[1].rotulo, "GameCube / Wii");
    EXPECT_EQ(us[1].consoles, (std::set<std::string>{"gamecube", "wii"}));
    EXPECT_EQ(us[1].arquivos, 1);
    EXPECT_EQ(us[1].tamanho, 2);
    EXPECT_EQ(us[2].rotulo, "linux");
    // A folder that matches no known console gets its own name as both label and console.
    EXPECT_EQ(us[2].consoles, (std::set<std::string>{"linux"}));
    EXPECT_EQ(us[3].rotulo, "Super Nintendo");
    EXPECT_EQ(us[4].rotulo, "Switch (Ryujinx)");
    EXPECT_EQ(us[4].pasta, emus() / "ryujinx/portable/bis/user/save");

    auto ids_de = [](const std::vector<saves::Unidade>& l) {
        std::vector<std::string> r;
        for (const auto& u : l) r.push_back(u.id);
        return r;
    };
    escrever_arquivo(saves() / "switch" / "s.bin", "7");
    escrever_arquivo(saves() / "gamecube" / "g.raw", "8");
    escrever_arquivo(emus() / "dolphin-emu/User/GC/USA/Card A/x.gci", "9");
    // The console filter ignores letter case and takes units from both places: the save root and
    // the emulators' own folders.
    EXPECT_EQ(ids_de(saves::unidades(std::vector<std::string>{"SWITCH"})),
              (std::vector<std::string>{"retrobat-switch", "ryujinx", "yuzu"}));
    // One folder can serve several consoles, so "dolphin", which holds GameCube and Wii saves, is
    // listed beside the console's own folder.
    EXPECT_EQ(ids_de(saves::unidades(std::vector<std::string>{"gamecube"})),
              (std::vector<std::string>{"retrobat-dolphin", "retrobat-gamecube", "dolphin-gc"}));
}

// The units inside the emulators folder are the rows of the one table an emulator's update
// also reads (so each of them survives an update), with its ids, labels and consoles, in its
// order; and the top folder of each is what the update carries over for that emulator.
TEST_F(Saves, UnidadesDosEmuladoresSaoAsDaTabelaQueAAtualizacaoLe) {
    // One file is placed in the folder of each row, since a folder without files would not be
    // listed.
    for (const auto& p : pastas_de_saves::DENTRO_DOS_EMULADORES) escrever_arquivo(emus() / p.pasta / "s.sav", "1");
    std::vector<saves::Unidade> dos_emuladores;
    for (const auto& u : saves::unidades()) {
        // A path relative to the emulators folder that begins with ".." lies outside it, which
        // drops the units of the save root.
        if (u.pasta.lexically_relative(emus()).begin()->string() != "..") dos_emuladores.push_back(u);
    }
    // The sizes must agree before the loop below indexes the table and the list together.
    ASSERT_EQ(dos_emuladores.size(), pastas_de_saves::DENTRO_DOS_EMULADORES.size());
    for (std::size_t i = 0; i < dos_emuladores.size(); ++i) {
        const auto& p = pastas_de_saves::DENTRO_DOS_EMULADORES[i];
        EXPECT_EQ(dos_emuladores[i].id, p.id);
        EXPECT_EQ(dos_emuladores[i].rotulo, p.rotulo);
        EXPECT_EQ(dos_emuladores[i].pasta, emus() / p.pasta);
        EXPECT_EQ(dos_emuladores[i].consoles, p.consoles);
    }
    // Only the first folder below the emulator counts, without repeats: Dolphin's GC and Wii saves
    // both lie in "User", which appears once. The last three rows need an exact emulator name, so
    // "dolphin" does not pick up "dolphin-emu", and neither an inner path nor an empty name finds
    // anything.
    const std::pair<const char*, std::vector<std::string>> topos[] = {
        {"ppsspp", {"memstick"}},   {"ryujinx", {"portable", "bis"}}, {"dolphin-emu", {"User"}},
        {"citra", {"user"}},        {"project64", {"Save"}},          {"dolphin", {}},
        {"ppsspp/memstick", {}},    {"", {}}};
    for (const auto& [emulador, esperado] : topos)
        EXPECT_EQ(pastas_de_saves::nomes_de_topo(emulador), esperado) << emulador;
}

// Save folders inside emulator folders are found in any letter case, as the update carries
// them: each spelling found is a unit and the automatic backup after a game takes each. The
// table's own spelling keeps the table's id; another one adds its path to it, and a folder
// under two spellings at once gives two units that tell which is which.
TEST_F(Saves, PastasDosEmuladoresSaoAchadasEmQualquerCaixaECadaGrafiaEUmaUnidade) {
    struct Caso {
        const char* console;
        std::vector<std::pair<const char*, const char*>> arquivos;  // below emus(), bytes
        std::vector<std::pair<std::string, std::string>> unidades;  // id, label
    };
    // In the first and last rows only a foreign spelling exists, so the id gains the path and the
    // label stays plain. In the middle row both spellings exist: "memcards" is the table's and
    // keeps the short id, "Memcards" gets the long one, and both labels show their path.
    const std::vector<Caso> casos = {
        {"psp",
         {{"ppsspp/MEMSTICK/PSP/SAVEDATA/ULUS10041/DATA.BIN", "psp"}},
         {{"ppsspp:ppsspp/MEMSTICK/PSP/SAVEDATA", "PSP (PPSSPP)"}}},
        {"ps2",
         {{"pcsx2/Memcards/Mcd001.ps2", "cartao 1"}, {"pcsx2/memcards/Mcd002.ps2", "cartao 2"}},
         {{"pcsx2-memcards", "PlayStation 2 (cartões na pasta do PCSX2) (pcsx2/memcards)"},
          {"pcsx2-memcards:pcsx2/Memcards", "PlayStation 2 (cartões na pasta do PCSX2) (pcsx2/Memcards)"}}},
        {"wii",
         {{"dolphin-emu/USER/Wii/title/00010000/data.bin", "wii"}},
         {{"dolphin-wii:dolphin-emu/USER/Wii/title", "Wii (pasta do Dolphin)"}}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.console);
        for (const auto& [rel, bytes] : c.arquivos) escrever_arquivo(emus() / rel, bytes);
        std::vector<std::pair<std::string, std::string>> achadas;
        const auto us = saves::unidades(std::vector<std::string>{c.console});
        for (const auto& u : us) achadas.emplace_back(u.id, u.rotulo);
        EXPECT_EQ(achadas, c.unidades);
        // The counts must match before the versions are opened: every unit found is new, so each
        // has to yield one backup.
        ASSERT_EQ(saves::backup_apos_jogo(c.console), static_cast<int>(c.unidades.size()));
        // Each unit's version holds its own folder's files, and only them.
        for (const auto& u : us) {
            std::set<std::string> esperados, copiados;
            for (const auto& [rel, bytes] : c.arquivos) {
                // Works out which of the written files lie in this unit by comparing paths as
                // text. "pcsx2/Memcards" and "pcsx2/memcards" therefore stay apart.
                if (!(emus() / rel).lexically_relative(u.pasta).begin()->string().starts_with(".."))
                    esperados.insert(bytes);
            }
            const auto vs = saves::versoes(u.id);
            ASSERT_EQ(vs.size(), 1u) << u.id;
            for (const auto& [nome, bytes] : ler_zip(vs.front().arquivo)) copiados.insert(bytes);
            EXPECT_EQ(copiados, esperados) << u.id;
            // Each unit was given exactly one file. This guards the comparison above from passing
            // with two empty sets.
            EXPECT_EQ(esperados.size(), 1u) << u.id;
        }
        // No backup destination inside any of them.
        for (const auto& [rel, bytes] : c.arquivos) {
            // The refusal must follow the spelling found on disk. With a destination inside a save
            // folder, each backup would be copied into the next one.
            EXPECT_FALSE(saves::definir_destino((emus() / rel).parent_path() / "TAVIX saves")) << rel;
        }
    }
}

// Two folders of the save root whose names differ only in letter case are two units, each
// with its own versions: the lower-cased one keeps the usual id.
TEST_F(Saves, PastasDaRaizQueSoDiferemNaCaixaSaoUnidadesDistintas) {
    escrever_arquivo(saves() / "PSP" / "a.sav", "maiusculas");
    escrever_arquivo(saves() / "psp" / "a.sav", "minusculas");
    std::vector<std::pair<std::string, std::string>> achadas;
    for (const auto& u : saves::unidades(std::vector<std::string>{"psp"})) achadas.emplace_back(u.id, u.rotulo);
    // The capitals come first in the listing, and the folder already in lower case keeps
    // "retrobat-psp". Since the ids differ only by the added name, the label shows the real
    // spelling to tell them apart.
    EXPECT_EQ(achadas, (std::vector<std::pair<std::string, std::string>>{
                           {"retrobat-psp:PSP", "PSP (PSP)"}, {"retrobat-psp", "PSP (psp)"}}));
    EXPECT_EQ(saves::backup_apos_jogo("psp"), 2);
    // A zero here shows that the two signatures are stored separately. If both units shared one
    // record, the second would overwrite the first and one of them would look changed each time.
    EXPECT_EQ(saves::backup_apos_jogo("psp"), 0);  // neither changed
    EXPECT_EQ(ler_zip(saves::versoes("retrobat-psp:PSP").at(0).arquivo).at("a.sav"), "maiusculas");
    EXPECT_EQ(ler_zip(saves::versoes("retrobat-psp").at(0).arquivo).at("a.sav"), "minusculas");
    EXPECT_EQ(saves::versoes("retrobat-psp").size(), 1u);
}

// The quick listing gives the measured listing's units, unmeasured: a folder whose only files
// are never copied (the netplay append file, a restore's temporary) is no unit in either.
TEST_F(Saves, UnmeasuredListingHasTheSameUnits) {
    escrever_arquivo(saves() / "snes" / "Mario.srm", "1");
    escrever_arquivo(saves() / "dolphin" / "GC" / "card.raw", "22");
    // The append file of a netplay session and the temporary of a restore are the only files in
    // their folders, so neither "linux" nor "psx" may be listed.
    escrever_arquivo(saves() / "linux" / "retroarch" / "tavix-snes.cfg", "netplay_password = \"x\"\n");
    escrever_arquivo(saves() / "psx" / "sub" / ".tavix-restaurar-x1Y2z3", "t");
    fs::create_directories(saves() / "vazia" / "sub");
    escrever_arquivo(emus() / "yuzu/user/nand/user/save/0002/s.bin", "6");

    const auto medidas = saves::unidades();
    const auto rapidas = saves::unidades_sem_medir();
    // Checked first because the loop walks both lists with one index.
    ASSERT_EQ(rapidas.size(), medidas.size());
    for (std::size_t i = 0; i < rapidas.size(); ++i) {
        EXPECT_EQ(rapidas[i].id, medidas[i].id);
        EXPECT_EQ(rapidas[i].rotulo, medidas[i].rotulo);
        EXPECT_EQ(rapidas[i].pasta, medidas[i].pasta);
        // The quick listing leaves count and size at zero, so a unit taken from it says nothing
        // about how much it holds.
        EXPECT_EQ(rapidas[i].arquivos, 0);
        EXPECT_EQ(rapidas[i].tamanho, 0);
    }
    std::vector<std::string> ids;
    for (const auto& u : rapidas) ids.push_back(u.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"retrobat-dolphin", "retrobat-snes", "yuzu"}));
    EXPECT_TRUE(saves::unidades_sem_medir(std::vector<std::string>{"psx"}).empty());
}

TEST_F(Saves, SaveRootComesFromTheLauncherConfigurationElseTheInstallSavesFolder) {
    // Without a configuration file and without a saves folder there is no save root. Creating the
    // folder is enough to get the default.
    EXPECT_FALSE(saves::raiz_retrobat());
    fs::create_directories(saves());
    EXPECT_EQ(saves::raiz_retrobat(), saves());

    // A file without the line keeps the default.
    escrever_arquivo(raiz() / "emulationstation" / "emulatorLauncher.cfg", "bios = ../bios\r\n");
    EXPECT_EQ(saves::raiz_retrobat(), saves());

    // The value is found in spite of blanks, a tab and CRLF endings. "savesx" is another key and
    // must not match, and the first "saves" line wins over the later one. The relative path starts
    // at the folder of the configuration file, so "../Meus Saves" lies beside it.
    escrever_arquivo(raiz() / "emulationstation" / "emulatorLauncher.cfg",
                     "roms = ../roms\r\n savesx = nada\r\n\t saves\t=  ../Meus Saves \r\nsaves = ../outra\r\n");
    escrever_arquivo(raiz() / "Meus Saves" / "psx" / "cartao.mcd", "x");
    EXPECT_EQ(saves::raiz_retrobat(), raiz() / "Meus Saves");
    const auto us = saves::unidades();
    ASSERT_EQ(us.size(), 1u);
    EXPECT_EQ(us[0].id, "retrobat-psx");
    EXPECT_EQ(us[0].rotulo, "PlayStation");

    // An absolute path is taken as written, even though nothing exists there.
    escrever_arquivo(raiz() / "emulationstation" / "emulatorLauncher.cfg", "saves = /abs/saves\n");
    EXPECT_EQ(saves::raiz_retrobat(), fs::path("/abs/saves"));
}

// Follows one manual backup through all it produces: the ZIP and its name, the progress steps, the
// record in the state file and the log line.
TEST_F(Saves, BackupZipsTheUnitAndLeavesOutTheNetplayAppendFile) {
    escrever_arquivo(saves() / "linux" / "retroarch" / "tavix-snes.cfg", "netplay_password = \"segredo\"\n");
    escrever_arquivo(saves() / "linux" / "retroarch" / "retroarch.cfg", "video = gl\n");
    escrever_arquivo(saves() / "linux" / "pcsx2" / "data" / "mc.ps2", std::string(5000, 'm'));
    // The link must not be followed or counted. Two ordinary files are then left, since the append
    // file, which holds a password, is skipped as well.
    fs::create_symlink("/etc/hostname", saves() / "linux" / "link");

    const auto u = unidade("retrobat-linux");
    EXPECT_EQ(u.arquivos, 2);
    std::vector<std::pair<std::string, double>> passos;
    const auto zip = saves::backup(u, "manual", [&](const std::string& t, double f) { passos.emplace_back(t, f); });
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->parent_path(), saves::destino() / "retrobat-linux");
    EXPECT_EQ(saves::destino(), paths::APP_DIR / "backups" / "saves");
    EXPECT_TRUE(zip->filename().string().ends_with("_manual.zip"));
    const auto conteudo = ler_zip(*zip);
    EXPECT_EQ(conteudo, (std::map<std::string, std::string>{
                            {"pcsx2/data/mc.ps2", std::string(5000, 'm')},
                            {"retroarch/retroarch.cfg", "video = gl\n"}}));
    ASSERT_FALSE(passos.empty());
    // The last step counts the files really copied and reaches exactly 1.0, so a progress bar ends
    // full.
    EXPECT_EQ(passos.back(), (std::pair<std::string, double>{"Copiando linux… 2 de 2", 1.0}));

    // The record holds the signature of the unit as listed, which later automatic backups compare
    // with the current one to decide whether anything changed.
    const auto estado = nlohmann::json::parse(ler_arquivo(saves::destino() / "estado.json"));
    EXPECT_EQ(estado["retrobat-linux"]["assinatura"], u.assinatura());
    EXPECT_EQ(estado["retrobat-linux"]["rotulo"], "linux");
    EXPECT_EQ(estado["retrobat-linux"]["pasta"], (saves() / "linux").string());
    EXPECT_EQ(linhas_do_log_com("SAVES backup manual retrobat-linux → " + zip->filename().string() +
                                " (2 arquivos)"),
              1);

    // Never taken by the automatic backup, whatever console is asked for.
    escrever_arquivo(saves() / "linux" / "novo.txt", "n");
    EXPECT_EQ(saves::backup_apos_jogo("linux"), 0);
}

// The last argument asks for a backup only if the signature differs from the recorded one. The
// test goes through an unchanged unit, a changed time, a manual backup in between and an
// unreadable record.
TEST_F(Saves, AutomaticBackupOnlyWhenTheUnitChanged) {
    escrever_arquivo(saves() / "snes" / "Mario.srm", "1");
    const auto primeiro = saves::backup(unidade("retrobat-snes"), "auto", {}, true);
    ASSERT_TRUE(primeiro);
    EXPECT_EQ(saves::versoes("retrobat-snes").front().motivo, "automático");
    // The count is kept to show that a skipped backup writes nothing to the log either.
    const int linhas = linhas_do_log_com("SAVES");

    EXPECT_FALSE(saves::backup(unidade("retrobat-snes"), "auto", {}, true));
    EXPECT_EQ(saves::backup_apos_jogo("snes"), 0);
    EXPECT_EQ(linhas_do_log_com("SAVES"), linhas);
    EXPECT_EQ(saves::versoes("retrobat-snes").size(), 1u);

    const fs::path f = saves() / "snes" / "Mario.srm";
    // Size and contents stay the same and only the time moves, so the signature must include the
    // modification time.
    fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(10));
    EXPECT_EQ(saves::backup_apos_jogo("snes"), 1);

    // A manual backup records the signature too, so the automatic one after it is skipped.
    escrever_arquivo(saves() / "snes" / "Zelda.srm", "2");
    ASSERT_TRUE(saves::backup(unidade("retrobat-snes")));
    EXPECT_EQ(saves::backup_apos_jogo("snes"), 0);

    // A damaged state file reads as empty: the next automatic backup is made.
    escrever_arquivo(saves::destino() / "estado.json", "{nada");
    EXPECT_EQ(saves::backup_apos_jogo("snes"), 1);
}

TEST_F(Saves, AutomaticBackupSwitchedOffAnswersZero) {
    escrever_arquivo(saves() / "snes" / "Mario.srm", "1");
    // Off is accepted as text, number or boolean, since the setting may be stored in any of these
    // forms.
    for (const auto& valor : {nlohmann::json("0"), nlohmann::json(0), nlohmann::json(false)}) {
        db::set_setting("saves_auto", valor);
        EXPECT_EQ(saves::backup_apos_jogo("snes"), 0) << valor;
    }
    // With the setting off, not even the destination folder is created.
    EXPECT_FALSE(fs::exists(saves::destino()));
    db::set_setting("saves_auto", "sim");
    EXPECT_EQ(saves::backup_apos_jogo("snes"), 1);
}

TEST_F(Saves, AutomaticBackupAfterAGameTakesTheConsolesUnits) {
    escrever_arquivo(saves() / "switch" / "a", "1");
    escrever_arquivo(emus() / "ryujinx/portable/bis/user/save/a", "1");
    escrever_arquivo(emus() / "eden/user/nand/user/save/a", "1");
    escrever_arquivo(saves() / "snes" / "a", "1");
    escrever_arquivo(saves() / "dolphin" / "a", "1");
    escrever_arquivo(emus() / "dolphin-emu/User/GC/a", "1");
    // Three places hold Switch saves here: its folder in the save root and those of two emulators.
    // Every one gets its own version, while the SNES unit stays without any.
    EXPECT_EQ(saves::backup_apos_jogo("switch"), 3);
    for (const char* id : {"retrobat-switch", "ryujinx", "eden"}) EXPECT_EQ(saves::versoes(id).size(), 1u) << id;
    EXPECT_TRUE(saves::versoes("retrobat-snes").empty());
    EXPECT_EQ(saves::backup_apos_jogo("gamecube"), 2);
    EXPECT_EQ(saves::versoes("retrobat-dolphin").size(), 1u);
    EXPECT_EQ(saves::versoes("dolphin-gc").size(), 1u);
}

TEST_F(Saves, VersionsAreReadFromStampedNamesOnly) {
    const std::string uid = "retrobat-psx";
    // A valid name is a real date and time, then optionally "_" and a reason of letters, digits or
    // underscores, then ".zip". Refused here are February 30, hour 25, a reason with a hyphen, an
    // empty reason, a one-digit month, and extra text before or after.
    for (const char* nome :
         {"2026-09-17_21-05-33_auto.zip", "2026-09-17_21-05-34.zip", "2026-09-17_21-05-32_outra.zip",
          "2026-09-16_08-00-00_antes.zip", "2026-09-18_00-00-00_x_y2.zip", "backup.zip",
          "2026-02-30_10-00-00_auto.zip", "2026-09-17_25-00-00.zip", "2026-09-17_21-05-33_a-b.zip",
          "2026-09-17_21-05-33_.zip", "2026-09-17_21-05-33_auto.zip.tmp", "2026-9-17_21-05-33.zip",
          "x2026-09-17_21-05-33.zip"}) {
        semear(uid, nome, "zz");
    }
    std::vector<std::pair<std::string, std::string>> vistos;
    for (const auto& v : saves::versoes(uid)) vistos.emplace_back(v.quando, v.motivo);
    // The newest comes first whatever the order of creation. Names without a reason, or with one
    // not known such as "outra" or "x_y2", are shown as manual.
    EXPECT_EQ(vistos, (std::vector<std::pair<std::string, std::string>>{
                          {"2026-09-18 00:00:00", "manual"},
                          {"2026-09-17 21:05:34", "manual"},
                          {"2026-09-17 21:05:33", "automático"},
                          {"2026-09-17 21:05:32", "manual"},
                          {"2026-09-16 08:00:00", "antes de restaurar"}}));
    EXPECT_EQ(saves::versoes(uid)[0].tamanho, 2);
    EXPECT_EQ(saves::ultimo_backup(uid), "2026-09-18 00:00:00");
    // A unit that was never backed up has no date at all, not an empty one.
    EXPECT_FALSE(saves::ultimo_backup("retrobat-nada"));
}

TEST_F(Saves, SixteenthVersionPrunesTheOldest) {
    escrever_arquivo(saves() / "snes" / "Mario.srm", "1");
    // Fifteen versions fill the limit, with the two reasons alternating. The new backup is the
    // sixteenth, and day 1 must go although it is an "antes" version: age decides, not the reason.
    for (int i = 1; i <= 15; ++i) semear("retrobat-snes", carimbo(i) + (i % 2 ? "_antes.zip" : "_auto.zip"), "z");
    ASSERT_TRUE(saves::backup(unidade("retrobat-snes")));
    const auto n = nomes("retrobat-snes");
    ASSERT_EQ(n.size(), 15u);
    EXPECT_EQ(n.back(), carimbo(2) + "_auto.zip");
    EXPECT_FALSE(fs::exists(saves::destino() / "retrobat-snes" / (carimbo(1) + "_antes.zip")));
}

TEST_F(Saves, BigUnitKeepsFiveVersions) {
    // Incompressible, so the new ZIP is over 100 MiB.
    std::string grande(saves::MB_GRANDE + 1024, '\0');
    std::mt19937_64 gerador(7);
    for (std::size_t i = 0; i + 8 <= grande.size(); i += 8) {
        const auto v = gerador();
        std::memcpy(grande.data() + i, &v, 8);
    }
    escrever_arquivo(saves() / "ps2" / "hdd.img", grande);
    grande.clear();
    // Eight small versions and the new big one make nine. Five are kept: the new one and days 8,
    // 7, 6 and 5, which is why day 5 is last below.
    for (int i = 1; i <= 8; ++i) semear("retrobat-ps2", carimbo(i) + "_auto.zip", "z");
    ASSERT_TRUE(saves::backup(unidade("retrobat-ps2")));
    const auto n = nomes("retrobat-ps2");
    ASSERT_EQ(n.size(), 5u);
    EXPECT_GT(saves::versoes("retrobat-ps2").front().tamanho, saves::MB_GRANDE);
    EXPECT_EQ(n.back(), carimbo(5) + "_auto.zip");
}

TEST_F(Saves, RestoreWritesTheVersionAfterAnAntesBackup) {
    escrever_arquivo(saves() / "snes" / "Mario.srm", "velho");
    escrever_arquivo(saves() / "snes" / "sub" / "Zelda.srm", "zelda");
    const auto zip = saves::backup(unidade("retrobat-snes"));
    ASSERT_TRUE(zip);
    const auto versao = saves::versoes("retrobat-snes").front();
    // Move the version into the past so the "antes" backup cannot share its name.
    const fs::path antiga = zip->parent_path() / (carimbo(1) + "_manual.zip");
    fs::rename(*zip, antiga);

    // The three changes cover a file to overwrite, a file the version does not contain and a file
    // that must be created again.
    escrever_arquivo(saves() / "snes" / "Mario.srm", "novo e maior");
    escrever_arquivo(saves() / "snes" / "extra.srm", "fica");
    fs::remove(saves() / "snes" / "sub" / "Zelda.srm");
    std::vector<std::string> textos;
    // Built by hand after the rename, with date and size left blank: the restore has only the path
    // of the archive to find it by.
    saves::restaurar(unidade("retrobat-snes"), saves::Versao{antiga, "", 0, "manual"},
                     [&](const std::string& t, double) { textos.push_back(t); });

    EXPECT_EQ(ler_arquivo(saves() / "snes" / "Mario.srm"), "velho");
    EXPECT_EQ(ler_arquivo(saves() / "snes" / "sub" / "Zelda.srm"), "zelda");
    // A restore writes the files of the version over the folder and does not delete what the
    // version lacks.
    EXPECT_EQ(ler_arquivo(saves() / "snes" / "extra.srm"), "fica");
    const auto vs = saves::versoes("retrobat-snes");
    ASSERT_EQ(vs.size(), 2u);
    // The state from just before the restore is kept as the newest version, so the player can go
    // back.
    EXPECT_EQ(vs[0].motivo, "antes de restaurar");
    EXPECT_EQ(ler_zip(vs[0].arquivo).at("Mario.srm"), "novo e maior");
    EXPECT_EQ(textos.back(), "Restaurando Super Nintendo… 2 de 2");
    EXPECT_EQ(linhas_do_log_com("SAVES restaurado retrobat-snes ← " + antiga.filename().string()), 1);
    (void)versao;
}

TEST_F(Saves, RestoreIntoAnEmptyUnitMakesNoAntesVersion) {
    const std::string uid = "retrobat-gba";
    // The archive also has an entry for the folder itself, which must not be written as a file.
    const fs::path v = semear(uid, carimbo(3) + "_auto.zip",
                              teste::zip_em_memoria({{"pasta/", ""}, {"pasta/jogo.sav", "salvo"}}));
    // The folder does not exist yet, so the listing would not return this unit and it is put
    // together here.
    const saves::Unidade u{uid, "Game Boy Advance", saves() / "gba", {"gba"}};
    saves::restaurar(u, saves::versoes(uid).front());
    EXPECT_EQ(ler_arquivo(saves() / "gba" / "pasta" / "jogo.sav"), "salvo");
    // There was nothing to keep, so the planted version is still the only one.
    EXPECT_EQ(nomes(uid), (std::vector<std::string>{v.filename().string()}));
}

TEST_F(Saves, RestoreNeverWritesOutsideTheUnit) {
    const std::string uid = "retrobat-nes";
    escrever_arquivo(saves() / "nes" / "a.sav", "a");
    const fs::path fora = raiz() / "fora";
    fs::create_directories(fora);
    // A link inside the unit that leads out of it: following it while writing "atalho/y" would put
    // the file in the outer folder.
    fs::create_symlink(fora, saves() / "nes" / "atalho");
    // Three entries leave the unit: by going up, through the link, and by going up after first
    // going down. They are skipped and do not stop the restore, so the good entry is still
    // written.
    semear(uid, carimbo(2) + "_manual.zip",
           teste::zip_em_memoria({{"../x", "mal"},
                                  {"atalho/y", "mal"},
                                  {"a/../../z", "mal"},
                                  {"ok.sav", "bom"}}));
    saves::restaurar(unidade(uid), saves::versoes(uid).back());
    EXPECT_EQ(ler_arquivo(saves() / "nes" / "ok.sav"), "bom");
    // "../x" and "a/../../z", taken from the unit's folder, would both land in the save root, so
    // that is where they are looked for.
    EXPECT_FALSE(fs::exists(saves() / "x"));
    EXPECT_FALSE(fs::exists(saves() / "z"));
    EXPECT_TRUE(fs::is_empty(fora));
}

TEST_F(Saves, RestoringTheOldestOfFifteenVersionsSucceeds) {
    const std::string uid = "retrobat-snes";
    escrever_arquivo(saves() / "snes" / "Mario.srm", "atual");
    semear(uid, carimbo(1) + "_auto.zip", teste::zip_em_memoria({{"Mario.srm", "o mais antigo"}}));
    for (int i = 2; i <= 15; ++i) semear(uid, carimbo(i) + "_auto.zip", teste::zip_em_memoria({{"Mario.srm", "v"}}));
    const auto vs = saves::versoes(uid);
    ASSERT_EQ(vs.size(), 15u);
    // The "antes" backup makes sixteen versions, and the one being restored is the oldest, next in
    // line to be pruned. Its contents must reach the save folder all the same.
    saves::restaurar(unidade(uid), vs.back());
    EXPECT_EQ(ler_arquivo(saves() / "snes" / "Mario.srm"), "o mais antigo");
    const auto depois = saves::versoes(uid);
    // The limit still holds after the restore.
    EXPECT_EQ(depois.size(), 15u);
    EXPECT_EQ(depois.front().motivo, "antes de restaurar");
    EXPECT_EQ(ler_zip(depois.front().arquivo).at("Mario.srm"), "atual");
}

TEST_F(Saves, AVersionPrunedSinceItWasListedIsRefusedAndNothingChanges) {
    // The restore dialog listed fifteen versions and the oldest was chosen; a backup made
    // before the restore took the lock (the runner's, after a game) pruned it.
    const std::string uid = "retrobat-snes";
    escrever_arquivo(saves() / "snes" / "Mario.srm", "atual");
    for (int i = 1; i <= saves::MANTER_VERSOES; ++i)
        semear(uid, carimbo(i) + "_auto.zip", teste::zip_em_memoria({{"Mario.srm", "v" + std::to_string(i)}}));
    // Unit and version are taken before the extra backup, as a dialog left open would hold them.
    const auto u = unidade(uid);
    const saves::Versao escolhida = saves::versoes(uid).back();
    // This sixteenth version pushes out day 1, the chosen one. The next line confirms it, or the
    // test would prove nothing.
    ASSERT_TRUE(saves::backup(u, "manual"));
    ASSERT_FALSE(fs::exists(escolhida.arquivo));
    const auto antes = nomes(uid);

    try {
        saves::restaurar(u, escolhida);
        FAIL() << "restaurou uma versão que não existe mais";
    } catch (const saves::VersaoSubstituida& e) {
        // The message names the unit and tells the player what to do next. Its own exception type
        // lets a caller tell this case from a failed restore.
        EXPECT_STREQ(e.what(),
                     "A versão escolhida de Super Nintendo não existe mais: um backup mais novo tomou o lugar dela. "
                     "Escolha outra versão.");
    }
    EXPECT_EQ(ler_arquivo(saves() / "snes" / "Mario.srm"), "atual");
    EXPECT_EQ(nomes(uid), antes);  // no "antes" version, and none pruned
    // Another version of the fresh list restores as usual.
    saves::restaurar(u, saves::versoes(uid).back());
    // With day 1 gone, the oldest version left is day 2, whose contents are "v2".
    EXPECT_EQ(ler_arquivo(saves() / "snes" / "Mario.srm"), "v2");
}

TEST_F(Saves, ABrokenArchiveFailsTheRestoreAfterTheAntesBackup) {
    const std::string uid = "retrobat-snes";
    escrever_arquivo(saves() / "snes" / "Mario.srm", "atual");
    // The name is a valid version, so the listing accepts it. That the contents are no ZIP shows
    // only when the archive is opened.
    semear(uid, carimbo(1) + "_auto.zip", "isto não é zip");
    try {
        saves::restaurar(unidade(uid), saves::versoes(uid).front());
        FAIL() << "restaurou um arquivo danificado";
    } catch (const saves::ErroSaves& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Não foi possível restaurar Super Nintendo: ")) << e.what();
    }
    // The failure must leave the live save as it was. The "antes" version made beforehand remains
    // and is the newest in the list.
    EXPECT_EQ(ler_arquivo(saves() / "snes" / "Mario.srm"), "atual");
    EXPECT_EQ(saves::versoes(uid).front().motivo, "antes de restaurar");
}

TEST_F(Saves, UnitFolderNamesKeepOnlySafeCharacters) {
    // Letters, digits, dot, underscore and hyphen stay; each other character becomes one
    // underscore. It goes by character and not by byte: "ç" and "ã" take two bytes each in UTF-8,
    // yet "ação" gives "a__o".
    for (const auto& [id, pasta] : std::vector<std::pair<std::string, std::string>>{
             {"retrobat-snes", "retrobat-snes"},
             {"retrobat-minha pasta", "retrobat-minha_pasta"},
             {"retrobat-ação/x", "retrobat-a__o_x"},
             {"a.b_c-D9", "a.b_c-D9"}}) {
        EXPECT_EQ(saves::detail::nome_da_pasta(id), pasta) << id;
    }
    // A real backup and listing follow, to show that both arrive at the same converted folder.
    escrever_arquivo(saves() / "Minha Pasta" / "a.sav", "1");
    const auto zip = saves::backup(unidade("retrobat-minha pasta"));
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->parent_path(), saves::destino() / "retrobat-minha_pasta");
    EXPECT_EQ(saves::versoes("retrobat-minha pasta").size(), 1u);
}

TEST_F(Saves, AFailedWriteLeavesNoArchiveAndNoRecord) {
    escrever_arquivo(saves() / "snes" / "Mario.srm", "1");
    escrever_arquivo(saves() / "psx" / "card.mcd", "2");
    escrever_arquivo(saves() / "n64" / "jogo.eep", "3");
    // A file where the unit's backup folder must go.
    escrever_arquivo(saves::destino() / "retrobat-psx", "atrapalha");
    EXPECT_THROW(saves::backup(unidade("retrobat-psx")), saves::ErroSaves);
    // A failed backup must not record a signature, or the next automatic one would take the unit
    // for already saved.
    EXPECT_FALSE(fs::exists(saves::destino() / "estado.json"));

    // Backing up everything goes on past the units that fail (one more: a backup folder that
    // takes no writes), then names each of them with its cause.
    semear("retrobat-n64", carimbo(1) + "_manual.zip", "antiga");
    teste::PastaSoLeitura so_leitura(saves::destino() / "retrobat-n64");
    // Skipped where the folder cannot be made to refuse writes, since the second failure would
    // then not happen.
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    // Ordinary permissions do not stop root, so the refusal, and with it the expected wording,
    // differs by user.
    const std::string recusa = ::geteuid() == 0 ? "somente leitura" : "sem permissão";
    std::vector<std::pair<std::string, double>> passos;
    // Two units fail for different reasons and one works. The error is thrown only after all were
    // tried, and it counts and names the failures along with the number saved.
    EXPECT_EQ(teste::mensagem_de_erro<saves::ErroSaves>([&] {
                  saves::backup_de_tudo([&](const std::string& t, double f) { passos.emplace_back(t, f); });
              }),
              "Não foi possível guardar 2 de 3 pasta(s) de save — Nintendo 64: " + recusa + " (" +
                  (saves::destino() / "retrobat-n64").string() + "); PlayStation: não é uma pasta (" +
                  (saves::destino() / "retrobat-psx").string() + "). 1 pasta(s) guardada(s).");
    // Each unit reports its position before it is copied: 0, 1/3 and 2/3 for three units. Those
    // that fail have their step too, and the last one is sent before the error is thrown.
    EXPECT_EQ(passos, (std::vector<std::pair<std::string, double>>{{"Copiando Nintendo 64…", 0.0},
                                                                    {"Copiando PlayStation…", 1.0 / 3},
                                                                    {"Copiando Super Nintendo…", 2.0 / 3},
                                                                    {"Pronto", 1.0}}));
    EXPECT_EQ(saves::versoes("retrobat-snes").size(), 1u);

    // The version from before must survive, and no half-written archive may be listed beside it.
    EXPECT_EQ(nomes("retrobat-n64"), (std::vector<std::string>{carimbo(1) + "_manual.zip"}));
    EXPECT_EQ(linhas_do_log_com("SAVES backup de retrobat-psx falhou: "), 1);
    EXPECT_EQ(linhas_do_log_com("SAVES backup de retrobat-n64 falhou: "), 1);
    const auto estado = nlohmann::json::parse(ler_arquivo(saves::destino() / "estado.json"));
    EXPECT_FALSE(estado.contains("retrobat-psx"));
    EXPECT_FALSE(estado.contains("retrobat-n64"));
    EXPECT_TRUE(estado.contains("retrobat-snes"));
    // After a game the failure goes to the log and the answer is 0. Nothing is thrown, so it
    // cannot disturb the end of a game.
    EXPECT_EQ(saves::backup_apos_jogo("psx"), 0);
    EXPECT_EQ(linhas_do_log_com("SAVES auto retrobat-psx falhou: "), 1);
    // In another language the player reads the same failures, their causes in that language
    // too; what() keeps the Portuguese.
    struct Caso {
        const char* lingua;
        const char* inicio;
        const char* recusa;
        const char* nao_pasta;
        const char* pronto;
    };
    const Caso casos[] = {
        {"en", "2 of 3 save folder(s) could not be backed up — ", ::geteuid() == 0 ? "read-only" : "no permission",
         "not a folder", "Done"},
        {"es", "No se pudieron guardar 2 de 3 carpeta(s) de partidas — ", ::geteuid() == 0 ? "solo lectura" : "sin permiso",
         "no es una carpeta", "Listo"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        std::string jogador, pt;
        // The steps of the previous round are dropped, so the check of the last step sees this
        // language only.
        passos.clear();
        try {
            saves::backup_de_tudo([&](const std::string& t, double f) { passos.emplace_back(t, f); });
        } catch (const saves::ErroSaves& e) {
            // One exception carries both texts: the player's language for the screen and
            // Portuguese for the log.
            jogador = e.na_lingua();
            pt = e.what();
        }
        // The language is global to the process. It goes back to Portuguese before the checks, so
        // an ASSERT that leaves the test early cannot pass it on to later tests.
        i18n::set_language("pt");
        EXPECT_TRUE(pt.starts_with("Não foi possível guardar 2 de 3 pasta(s) de save — Nintendo 64: " + recusa + " (")) << pt;
        EXPECT_TRUE(jogador.starts_with(c.inicio)) << jogador;
        EXPECT_NE(jogador.find(std::string("Nintendo 64: ") + c.recusa + " (" + (saves::destino() / "retrobat-n64").string() + ")"),
                  std::string::npos) << jogador;
        EXPECT_NE(jogador.find(std::string("PlayStation: ") + c.nao_pasta + " ("), std::string::npos) << jogador;
        ASSERT_FALSE(passos.empty());
        EXPECT_EQ(passos.back().first, c.pronto);
    }
}

// The stamp of now, `adiante` seconds later, as a version's name carries it.
std::string carimbo_de_agora(int adiante) {
    // Local time is used, as in the names of the versions. Large offsets are not needed: the
    // caller asks for one second back to three ahead.
    const std::time_t t = std::time(nullptr) + adiante;
    std::tm local{};
    ::localtime_r(&t, &local);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d_%H-%M-%S", &local);
    return b;
}

// Two backups of one unit with one reason in one second (two windows' "Guardar todos", a
// repeated press) each keep their own archive and answer its path, and no version is ever
// replaced. The names of this second and the next ones are taken first, so the test does not
// depend on when the clock's second turns.
TEST_F(Saves, ABackupNeverReplacesAVersionOfTheSameSecond) {
    const std::string uid = "retrobat-snes";
    for (const std::string motivo : {"manual", "auto", "antes"}) {
        SCOPED_TRACE(motivo);
        // Starts each reason with an empty destination, so the counts below do not add up over the
        // rounds.
        fs::remove_all(saves::destino());
        std::map<fs::path, std::string> ocupados;
        // Five names are taken, from one second ago to three ahead. Both backups then meet
        // occupied names even if the clock moves on between them.
        for (int i = -1; i <= 3; ++i) {
            const std::string nome = carimbo_de_agora(i) + "_" + motivo + ".zip";
            const std::string bytes = teste::zip_em_memoria({{"Mario.srm", "ocupado " + nome}});
            ocupados[semear(uid, nome, bytes)] = bytes;
        }
        escrever_arquivo(saves() / "snes" / "Mario.srm", "primeiro");
        const auto a = saves::backup(unidade(uid), motivo);
        escrever_arquivo(saves() / "snes" / "Mario.srm", "segundo");
        const auto b = saves::backup(unidade(uid), motivo);
        ASSERT_TRUE(a && b);
        // Different paths and the right contents in each show that the second backup neither
        // overwrote the first nor answered with its path.
        EXPECT_NE(*a, *b);
        EXPECT_EQ(ler_zip(*a).at("Mario.srm"), "primeiro");
        EXPECT_EQ(ler_zip(*b).at("Mario.srm"), "segundo");
        for (const auto& [p, bytes] : ocupados) EXPECT_EQ(ler_arquivo(p), bytes) << p;
        const auto vs = saves::versoes(uid);
        // Five occupied names and two new ones make seven, well below the limit, so a missing
        // version could not be blamed on pruning.
        EXPECT_EQ(vs.size(), ocupados.size() + 2);
        ASSERT_FALSE(vs.empty());
        // The later backup must also sort as the newest, although both may be made within one
        // second.
        EXPECT_EQ(vs.front().arquivo, *b);
        const auto estado = nlohmann::json::parse(ler_arquivo(saves::destino() / "estado.json"));
        // The first 19 characters of the name are the stamp, as in "2020-01-02_10-00-00". The
        // record must agree with the name really used and not with one found occupied.
        EXPECT_EQ(estado[uid]["ultimo"], b->filename().string().substr(0, 19));
    }
}

TEST_F(Saves, DestinationSettingAndNoUnits) {
    EXPECT_TRUE(saves::unidades().empty());
    // Nothing to back up is no error: the answer is simply zero.
    EXPECT_EQ(saves::backup_de_tudo(), 0);
    const fs::path outro = raiz() / "pendrive" / "TAVIX saves";
    saves::definir_destino(outro);
    EXPECT_EQ(saves::destino(), outro);
    escrever_arquivo(saves() / "nds" / "a.sav", "1");
    EXPECT_EQ(saves::backup_de_tudo(), 1);
    EXPECT_EQ(saves::versoes("retrobat-nds").front().arquivo.parent_path(), outro / "retrobat-nds");
    // Without a value the setting is stored empty and the default folder applies again. The
    // version made in the other folder is no longer listed, since only the current destination is
    // read.
    saves::definir_destino(std::nullopt);
    EXPECT_EQ(db::get_setting("saves_destino"), "");
    EXPECT_TRUE(saves::versoes("retrobat-nds").empty());
}

TEST_F(Saves, DestinoDentroDasPastasDeSaveERecusado) {
    escrever_arquivo(saves() / "snes" / "a.srm", "1");
    saves::definir_destino(raiz() / "pendrive" / "TAVIX saves");
    // Kept so that each refusal can be shown to leave the earlier setting as it was.
    const auto antes = db::get_setting("saves_destino");
    // The save root and what lies in it, a folder an emulator keeps saves in (existing or not),
    // and a link that leads into the save root.
    fs::create_directories(raiz() / "fora");
    // The link lies outside the save root but leads into it. Comparing the written path alone
    // would accept it, so links have to be resolved.
    fs::create_directory_symlink(saves() / "snes", raiz() / "fora" / "atalho");
    for (const fs::path& p : {saves(), saves() / "TAVIX saves", saves() / "snes" / "x" / "TAVIX saves",
                              emus() / "ppsspp" / "memstick" / "PSP" / "SAVEDATA" / "TAVIX saves",
                              raiz() / "fora" / "atalho" / "TAVIX saves"}) {
        EXPECT_FALSE(saves::definir_destino(p)) << p;
        EXPECT_EQ(db::get_setting("saves_destino"), antes) << p;
    }
    // One log line for each of the five refused folders.
    EXPECT_EQ(linhas_do_log_com("SAVES destino recusado"), 5);
    // Beside the save root, or the default: stored.
    EXPECT_TRUE(saves::definir_destino(raiz() / "saves2" / "TAVIX saves"));
    // "saves2" begins with the same letters as "saves" but is another folder, so the comparison
    // must go by whole path parts.
    EXPECT_EQ(saves::destino(), raiz() / "saves2" / "TAVIX saves");
    EXPECT_TRUE(saves::definir_destino(std::nullopt));
    EXPECT_EQ(db::get_setting("saves_destino"), "");
}

// What an interrupted backup or restore leaves, beside what must stay: a version, and a
// player's file whose name only looks alike.
struct Restos {
    fs::path zip_tmp, zip_tmp_libzip, restaurar, versao, parecido_backup, parecido_save;
};

Restos semear_restos(const fs::path& backups, const fs::path& save) {
    // The values follow the order of the fields. The real leftovers have a full stamp before
    // ".zip.tmp", with or without a random ending, or six random characters after the restore
    // prefix. "notas.zip.tmp" has no stamp and "notas.txt" is not such an ending, so both belong
    // to the player.
    Restos r{backups / "2026-01-02_03-04-05_auto.zip.tmp",
             backups / "2026-01-02_03-04-05_manual.zip.tmp.Ab3dE9",
             save / "sub" / ".tavix-restaurar-x1Y2z3",
             backups / "2026-01-01_03-04-05_auto.zip",
             backups / "notas.zip.tmp",
             save / ".tavix-restaurar-notas.txt"};
    escrever_arquivo(r.zip_tmp, "meio zip");
    escrever_arquivo(r.zip_tmp_libzip, "meio zip");
    escrever_arquivo(r.restaurar, "meio save");
    escrever_arquivo(r.versao, teste::zip_em_memoria({{"a.srm", "v"}}));
    escrever_arquivo(r.parecido_backup, "do usuario");
    escrever_arquivo(r.parecido_save, "do usuario");
    return r;
}

// The flag speaks only of the three temporaries. The version and the two look-alikes must exist in
// either case.
void conferir_restos(const Restos& r, bool temporarios_ficam) {
    EXPECT_EQ(fs::exists(r.zip_tmp), temporarios_ficam);
    EXPECT_EQ(fs::exists(r.zip_tmp_libzip), temporarios_ficam);
    EXPECT_EQ(fs::exists(r.restaurar), temporarios_ficam);
    EXPECT_TRUE(fs::exists(r.versao));
    EXPECT_TRUE(fs::exists(r.parecido_backup));
    EXPECT_TRUE(fs::exists(r.parecido_save));
}

TEST_F(Saves, StaleTemporariesGoAtTheSweepUnlessAnotherProcessHoldsTheDestination) {
    escrever_arquivo(saves() / "snes" / "a.srm", "1");
    const Restos r = semear_restos(saves::destino() / "retrobat-snes", saves() / "snes");
    escrever_arquivo(saves::destino() / "estado.tmp", "{");
    {
        // A backup or restore at work elsewhere holds the destination's lock file.
        tavix::trava::Trava outro(saves::destino() / ".tavix-trava");
        ASSERT_TRUE(outro.tentar());
        // While the lock is taken, a temporary may belong to work in progress, so the sweep
        // deletes nothing and returns 0 without waiting.
        EXPECT_EQ(saves::limpar_temporarios(), 0);
        outro.soltar();
        conferir_restos(r, true);
    }
    EXPECT_TRUE(fs::exists(saves::destino() / "estado.tmp"));
    // Four go: two halves of archives, the restore's temporary in the save folder and the
    // temporary of the state file.
    EXPECT_EQ(saves::limpar_temporarios(), 4);
    conferir_restos(r, false);
    EXPECT_FALSE(fs::exists(saves::destino() / "estado.tmp"));
    EXPECT_EQ(linhas_do_log_com("SAVES temporário de uma operação interrompida apagado: "), 4);
    // Without a destination folder, a save folder is still swept.
    fs::remove_all(saves::destino());
    escrever_arquivo(r.restaurar, "meio save");
    EXPECT_EQ(saves::limpar_temporarios(), 1);
    EXPECT_FALSE(fs::exists(r.restaurar));
}

TEST_F(Saves, TheNextBackupAndRestoreDropStaleTemporariesAndNeverArchiveThem) {
    escrever_arquivo(saves() / "snes" / "a.srm", "1");
    const Restos r = semear_restos(saves::destino() / "retrobat-snes", saves() / "snes");
    const auto u = unidade("retrobat-snes");
    EXPECT_EQ(u.arquivos, 2);  // a.srm and the look-alike, not the restore's temporary
    const auto zip = saves::backup(u);
    ASSERT_TRUE(zip);
    // The backup clears leftovers in its own destination folder. The restore's temporary is left
    // where it is and just kept out of the archive.
    EXPECT_FALSE(fs::exists(r.zip_tmp));
    EXPECT_FALSE(fs::exists(r.zip_tmp_libzip));
    const auto conteudo = ler_zip(*zip);
    EXPECT_EQ(conteudo.size(), 2u);
    EXPECT_EQ(conteudo.count("sub/.tavix-restaurar-x1Y2z3"), 0u);

    // The restore drops it before writing (into a unit now holding only that temporary).
    EXPECT_TRUE(fs::exists(r.restaurar));
    saves::restaurar(u, saves::Versao{r.versao, "", 0, "automático"});
    EXPECT_FALSE(fs::exists(r.restaurar));
    // The old version's contents arrived, so dropping the leftovers did not get in the way of the
    // restore.
    EXPECT_EQ(ler_arquivo(saves() / "snes" / "a.srm"), "v");
    conferir_restos(r, false);
}

// A backup or restore run by the kill test below in a child process, on the parent's install
// tree (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_SavesNoFilho, Opera) {
    // The parent passes its install tree, the operation and the version through the environment.
    // Without them there is nothing to do, so a run by hand is skipped.
    const char* raiz = std::getenv("TAVIX_SAVES_RAIZ");
    const char* op = std::getenv("TAVIX_SAVES_OPERACAO");
    if (!raiz || !op) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    // Runs after the root variable is set, so that the paths point at the parent's tree.
    core::inicializar();
    saves::Unidade u;
    for (auto& x : saves::unidades()) if (x.id == "retrobat-snes") u = x;
    // If the unit is not found, the id stays empty and the child stops here instead of working on
    // an empty unit.
    ASSERT_EQ(u.id, "retrobat-snes");
    if (std::string(op) == "backup") {
        ASSERT_TRUE(saves::backup(u));
    } else {
        saves::restaurar(u, saves::Versao{std::getenv("TAVIX_SAVES_VERSAO"), "", 0, "manual"});
    }
}

// Runs each operation once to count its file operations, then once more for each of them with the
// child killed at that point. After every kill nothing may be lost, and repeating the operation
// must finish the job and clear the remains.
TEST_F(Saves, BackupAndRestoreStoppedAtEveryStepLoseNothingAndLeaveNoTemporary) {
    // The saves before the operation; the version restored holds older contents and leaves
    // one file out.
    const std::map<std::string, std::string> atuais = {
        {"a.srm", "a atual"}, {"sub/b.srm", "b atual"}, {"sub/c.srm", "c atual"}, {"so_agora.srm", "novo"}};
    const std::map<std::string, std::string> da_versao = {
        {"a.srm", "a antigo"}, {"sub/b.srm", "b antigo"}, {"sub/c.srm", "c antigo"}};
    const fs::path pasta = saves() / "snes";
    const fs::path versao = raiz() / "versao.zip";
    {
        std::vector<std::pair<std::string, std::string>> v(da_versao.begin(), da_versao.end());
        escrever_arquivo(versao, teste::zip_em_memoria(v));
    }
    // Each round starts from the same saves and no backups, so a stop is not influenced by what
    // the previous one left behind.
    auto preparar = [&] {
        fs::remove_all(saves::destino());
        fs::remove_all(pasta);
        for (const auto& [rel, c] : atuais) escrever_arquivo(pasta / rel, c);
    };
    // Every temporary name either operation makes.
    auto sem_temporarios = [&] {
        for (const fs::path& base : {pasta, saves::destino()}) {
            for (const auto& e : fs::recursive_directory_iterator(base)) {
                const std::string n = e.path().filename().string();
                EXPECT_EQ(n.find(".tmp"), std::string::npos) << e.path();
                EXPECT_NE(n.rfind(".tavix-restaurar-", 0), 0u) << e.path();
            }
        }
    };
    // Every (name, content) of `esperados` is live or inside a version.
    auto guardados = [&](const std::map<std::string, std::string>& esperados) {
        std::vector<std::map<std::string, std::string>> copias;
        for (const auto& v : saves::versoes("retrobat-snes")) copias.push_back(ler_zip(v.arquivo));
        for (const auto& [rel, c] : esperados) {
            // A save counts as kept if its live file has the old contents or some version does.
            // During a restore the live file may already be replaced, and then the "antes" version
            // must hold it.
            const bool achou = (fs::exists(pasta / rel) && ler_arquivo(pasta / rel) == c) ||
                               std::any_of(copias.begin(), copias.end(), [&, &rel = rel, &c = c](const auto& z) {
                                   const auto it = z.find(rel);
                                   return it != z.end() && it->second == c;
                               });
            EXPECT_TRUE(achou) << rel << " = " << c;
        }
    };
    // Pairs an operation, named as the child knows it, with its repetition in this process and the
    // check of the finished state.
    struct Caso {
        const char* operacao;
        std::function<void()> repetir;
        std::function<void()> conferir;
    };
    const std::vector<Caso> casos = {
        {"backup", [&] { ASSERT_TRUE(saves::backup(unidade("retrobat-snes"))); },
         [&] {
             for (const auto& [rel, c] : atuais) EXPECT_EQ(ler_arquivo(pasta / rel), c) << rel;
             ASSERT_FALSE(saves::versoes("retrobat-snes").empty());
             // The newest version must equal the saves exactly, with no file missing or added.
             EXPECT_EQ(ler_zip(saves::versoes("retrobat-snes").front().arquivo), atuais);
         }},
        {"restaurar",
         [&] { saves::restaurar(unidade("retrobat-snes"), saves::Versao{versao, "", 0, "manual"}); },
         [&] {
             for (const auto& [rel, c] : da_versao) EXPECT_EQ(ler_arquivo(pasta / rel), c) << rel;
             // This file is not in the version and must survive the restore.
             EXPECT_EQ(ler_arquivo(pasta / "so_agora.srm"), "novo");
             // The saves as they were before the restore are in an "antes" version.
             guardados(atuais);
         }},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.operacao);
        teste::parada::Filho filho;
        filho.argv = teste::parada::argv_do_caso("DISABLED_SavesNoFilho.Opera");
        // Starts from the cleaned environment and adds the variables that the child's test reads.
        filho.ambiente = paths::clean_env();
        filho.ambiente["TAVIX_SAVES_RAIZ"] = raiz().string();
        filho.ambiente["TAVIX_SAVES_OPERACAO"] = caso.operacao;
        filho.ambiente["TAVIX_SAVES_VERSAO"] = versao.string();
        filho.pasta = raiz();
        preparar();
        // The counting run goes through to the end, so its result is checked as well: it shows
        // that the operation works when nothing interrupts it.
        const long passos = teste::parada::contar(filho);
        // With fewer than two operations counted, the loop below would check next to nothing.
        ASSERT_GE(passos, 2);
        caso.conferir();
        sem_temporarios();
        for (long n = 1; n <= passos; ++n) {
            SCOPED_TRACE("parada na operação " + std::to_string(n) + " de " + std::to_string(passos));
            preparar();
            // Dying from SIGKILL proves that the child was really stopped at operation n and did
            // not finish first.
            EXPECT_EQ(teste::parada::parar_em(filho, n).sinal, SIGKILL);
            // Checked before anything is repeated, since the repetition could cover up a loss.
            guardados(atuais);
            caso.repetir();
            caso.conferir();
            sem_temporarios();
            // One failed stop ends the test, so its report is not buried under those of the later
            // stops.
            if (HasFailure()) return;
        }
    }
}

TEST_F(Saves, ABackupInAnotherProcessNeverPrunesTheVersionARestoreIsReading) {
    // Fourteen versions, the oldest one chosen: a backup made before the restore's "antes"
    // keeps them all, but one made between that "antes" and the reading of the chosen
    // version would prune it. The restore runs in a child stopped at each opening of a file
    // of the backup folder and at each rename there; meanwhile this process makes a backup
    // of the same unit (waiting for the destination's lock while the restore holds it).
    const std::string uid = "retrobat-snes";
    const fs::path escolhida = saves::destino() / saves::detail::nome_da_pasta(uid) / (carimbo(1) + "_auto.zip");
    auto preparar = [&] {
        fs::remove_all(saves::destino());
        escrever_arquivo(saves() / "snes" / "Mario.srm", "atual");
        escrever_arquivo(escolhida, teste::zip_em_memoria({{"Mario.srm", "o escolhido"}}));
        // Days 2 to 14 join the chosen day 1, which leaves one place free. The "antes" version
        // takes it, and the backup of this process is then the one that would push out day 1.
        for (int i = 2; i < saves::MANTER_VERSOES; ++i)
            semear(uid, carimbo(i) + "_auto.zip", teste::zip_em_memoria({{"Mario.srm", "outro"}}));
    };
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_SavesNoFilho.Opera");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_SAVES_RAIZ"] = raiz().string();
    filho.ambiente["TAVIX_SAVES_OPERACAO"] = "restaurar";
    filho.ambiente["TAVIX_SAVES_VERSAO"] = escolhida.string();
    // The stops are limited to the backup folder, where the order between pruning and reading
    // matters.
    filho.pasta = saves::destino();
    filho.ops = "open,openat,rename,renameat2";
    preparar();
    const long passos = teste::parada::contar(filho);
    ASSERT_GE(passos, 2);
    for (long n = 1; n <= passos; ++n) {
        SCOPED_TRACE("parada na operação " + std::to_string(n) + " de " + std::to_string(passos));
        preparar();
        const saves::Unidade u = unidade(uid);
        // The child is paused and not killed, so it keeps its lock while the other backup tries to
        // work.
        auto restauracao = teste::parada::suspender_em(filho, n);
        ASSERT_TRUE(teste::parada::esperar_suspenso(restauracao.pid()));
        // Written by the thread and read only after it was joined, so it needs no further
        // protection.
        bool backup_feito = false;
        // The backup needs a thread of its own: it waits while the restore holds the lock, and
        // this thread must stay free to let the child go on.
        std::thread outro([&] {
            try {
                backup_feito = saves::backup(u, "manual").has_value();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        // A restore that does not hold the destination lets the backup through now.
        if (!trava::ocupada(saves::destino() / ".tavix-trava")) outro.join();
        ::kill(restauracao.pid(), SIGCONT);
        const auto fim = restauracao.esperar(std::chrono::seconds(60));
        // Joined before the next ASSERT, which may leave the function: destroying a thread that is
        // still joinable ends the whole program.
        if (outro.joinable()) outro.join();
        ASSERT_TRUE(fim);
        EXPECT_TRUE(fim->sucesso());
        EXPECT_TRUE(backup_feito);
        // Whichever of the two went first, the restore must deliver the chosen contents.
        EXPECT_EQ(ler_arquivo(saves() / "snes" / "Mario.srm"), "o escolhido");
        if (HasFailure()) return;
    }
}

// After a power cut, a rename may be on disk while the data is not, which would leave a version
// with a good name and broken contents. The data must therefore be synced before the rename, and
// the folder after it, so that the new name lasts too.
TEST_F(Saves, TheArchiveReachesTheDiskBeforeItsRenameAndTheFolderAfterIt) {
    // The calls of a backup in a child, recorded by the kill shim in the order made.
    escrever_arquivo(saves() / "snes" / "a.srm", "1");
    const fs::path registro = raiz() / "registro.txt";
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_SavesNoFilho.Opera");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_SAVES_RAIZ"] = raiz().string();
    filho.ambiente["TAVIX_SAVES_OPERACAO"] = "backup";
    filho.ambiente["TAVIX_PARADA_REGISTRO"] = registro.string();
    // Only the calls that sync or rename are recorded, as their order is all this test looks at.
    filho.ops = "fsync,fdatasync,rename,renameat,renameat2";
    ASSERT_GT(teste::parada::contar(filho), 0);
    const auto vs = saves::versoes("retrobat-snes");
    ASSERT_EQ(vs.size(), 1u);
    // Made canonical because the recorded paths are resolved in the same way below; a link in the
    // temporary path would otherwise keep them from matching.
    const fs::path pasta = fs::canonical(vs.front().arquivo.parent_path());
    const fs::path versao = pasta / vs.front().arquivo.filename();

    std::vector<std::pair<std::string, fs::path>> chamadas;
    std::ifstream f(registro);
    for (std::string linha; std::getline(f, linha);) {
        // A line is the call, a space and the path. Splitting at the first space keeps paths that
        // contain spaces whole.
        const auto espaco = linha.find(' ');
        ASSERT_NE(espaco, std::string::npos) << linha;
        std::error_code ec;
        // The temporary no longer exists after its rename, so the weak form is used, which accepts
        // missing parts. If even that fails, the path is taken as recorded.
        const fs::path p = fs::weakly_canonical(linha.substr(espaco + 1), ec);
        chamadas.emplace_back(linha.substr(0, espaco), ec ? fs::path(linha.substr(espaco + 1)) : p);
    }
    // The first call of one of `ops` on `p`, from `desde` on.
    auto indice = [&](std::initializer_list<std::string_view> ops, const fs::path& p, std::size_t desde = 0) {
        for (std::size_t i = desde; i < chamadas.size(); ++i)
            for (const auto op : ops)
                if (chamadas[i].first == op && chamadas[i].second == p) return i;
        // The size of the list stands for "not found". The comparisons below use "less than", so a
        // missing call fails them.
        return chamadas.size();
    };
    // The rename that publishes the version: its temporary "<version>.tmp" into the folder.
    const fs::path tmp = pasta / (versao.filename().string() + ".tmp");
    const std::size_t publicado = indice({"rename", "renameat", "renameat2"}, tmp);
    ASSERT_LT(publicado, chamadas.size()) << "sem o rename de " << tmp;
    // Looks for the first sync of the temporary; one that comes only after the rename has a higher
    // index and fails the check.
    const std::size_t gravado = indice({"fsync", "fdatasync"}, tmp);
    EXPECT_LT(gravado, publicado) << "o arquivo não foi gravado no disco antes do rename";
    // The search starts just after the rename, since an earlier sync of the folder could not have
    // included the new name.
    EXPECT_LT(indice({"fsync", "fdatasync"}, pasta, publicado + 1), chamadas.size()) << "a pasta não foi sincronizada depois";
}

}  // namespace
}  // namespace tavix
