// Keeping a downloaded game on the shelf, discarding it, and finding a copy an earlier run
// left in TEMP: real folders, a real store and real gamelists.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/trava.hpp"
#include "tavix_runner/colocacao.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::runner::colocacao {
namespace {

using teste::escrever_arquivo;
using teste::ler_arquivo;

// Tests put files under the shelf folder (sd) and the TEMP folder of a system, write the matching
// store rows, call one placement function, and then check disk, store and sometimes the log. All
// three have to agree, since later lookups start from the rows.
class Colocacao : public teste::InstalacaoTemporaria {
protected:
    // A catalogue row, its fake ROM on the shelf and a job that ended `ready`.
    void jogo(const std::string& sistema, const std::string& file,
              const std::optional<std::string>& temp_path = std::nullopt) {
        db::EntradaJogo e;
        e.file = file;
        e.name = paths::radical(file);
        e.size = 1000;
        db::replace_games(sistema, {e});
        fakeroms::ensure_fake_rom(sd(sistema), sistema, file);
        std::map<std::string, db::Valor> colunas{{"state", std::string(db::STATE_READY)}};
        // The path is passed on only when the caller gives one. Tests that leave it out make the
        // code find the copy from the system and file name.
        if (temp_path) colunas["temp_path"] = *temp_path;
        db::upsert_download(sistema, file, colunas);
    }
    fs::path sd(const std::string& sistema) { return paths::system_dir(sistema); }
    fs::path temp(const std::string& sistema) { return paths::temp_dir(sistema); }
    std::string log() { return ler_arquivo(paths::LOG_FILE); }
};

// The stem comes from the fake ROM and the extension from the item. Outro.PBP therefore becomes
// Jogo.PBP, with the item's letter case, while Jogo.CHD keeps .chd because the two differ only in
// case. Archive extensions are recognised in either case and ignored, since they describe the
// package and not the game.
TEST(NomeNaPrateleira, ExtensionOfTheItemUnlessEmptySameOrAContainer) {
    struct Caso {
        const char* fake;
        const char* item;
        const char* esperado;
    };
    for (const Caso& c : {Caso{"Jogo.chd", "Jogo.pbp", "Jogo.pbp"},
                          Caso{"Jogo.chd", "Outro.PBP", "Jogo.PBP"},
                          Caso{"Jogo.chd", "Jogo.CHD", "Jogo.chd"},
                          Caso{"Jogo.chd", "Jogo.7z", "Jogo.chd"},
                          Caso{"Jogo.chd", "Jogo.RAR", "Jogo.chd"},
                          Caso{"Jogo.chd", "Jogo", "Jogo.chd"}}) {
        EXPECT_EQ(install_name(c.fake, c.item), c.esperado) << c.item;
    }
}

// One ps2 game, extracted into TEMP in different shapes.
TEST_F(Colocacao, ExtractedFolderIsLiftedOnlyWhenNothingButCompanionsLiesBesideTheGame) {
    const std::string file = "Jogo (Brazil).iso.7z";  // fake ROM "Jogo (Brazil).iso"
    struct Caso {
        std::string nome;
        std::vector<std::string> arquivos;  // inside TEMP/Jogo (Brazil).iso, first = launchable
        std::string instalado;              // relative to the system folder
        bool pasta;
    };
    // In the first case the nfo does not count as game data, so the lone image moves out of its
    // folder and takes the fake ROM's name. A second image, or a cue whose tracks sit in a
    // subfolder, keeps the folder whole, and the folder is named without .iso.
    const std::vector<Caso> casos = {
        {"one file and an nfo", {"Jogo.iso", "leia.nfo"}, "Jogo (Brazil).iso", false},
        {"two data files", {"Jogo.iso", "Jogo2.iso"}, "Jogo (Brazil)", true},
        {"cue with tracks in a subfolder",
         {"Jogo.cue", "faixas/Jogo (Track 1).bin", "faixas/Jogo (Track 2).bin"},
         "Jogo (Brazil)",
         true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // The cases share one catalogue name, so the shelf is emptied first. Otherwise the install
        // of the previous case would stand at the destination; jogo then puts a new fake ROM
        // there.
        fs::remove_all(sd("ps2"));
        jogo("ps2", file);
        const fs::path item = temp("ps2") / "Jogo (Brazil).iso";
        // The content repeats the relative name, so the checks below can tell whether a file ended
        // up at the wrong path inside the folder.
        for (const auto& a : c.arquivos) escrever_arquivo(item / a, "dados de " + a);
        const fs::path lancavel = item / c.arquivos.front();

        // The caller passes the launchable file even when the whole folder is to be moved. The
        // result is the shelf path of what was placed, which is a file or a folder depending on
        // the case.
        auto instalado = keep_game("ps2", file, lancavel);
        ASSERT_TRUE(instalado) << log();
        EXPECT_EQ(*instalado, sd("ps2") / c.instalado);
        // The TEMP item must be gone in both outcomes, including the nfo that stayed behind when
        // only the image was lifted out.
        EXPECT_FALSE(paths::existe(item));
        if (c.pasta) {
            for (const auto& a : c.arquivos)
                EXPECT_EQ(ler_arquivo(*instalado / a), "dados de " + a) << a;
        } else {
            EXPECT_EQ(ler_arquivo(*instalado), "dados de " + c.arquivos.front());
        }
        auto row = db::get_game("ps2", file);
        ASSERT_TRUE(row);
        EXPECT_TRUE(row->installed);
        // The row must name the same path that was returned and carry the size measured there. A
        // row still pointing into TEMP would name a copy that has just been moved away.
        EXPECT_EQ(row->real_path, instalado->string());
        EXPECT_EQ(row->disk_size, prateleira::tamanho_em_disco(*instalado));
        EXPECT_GT(row->disk_size, 0);
    }
}

TEST_F(Colocacao, UnextractedFileTakesTheFakeRomsPlaceAndItsOwnExtension) {
    // The shelf lists Jogo.chd, the storage holds Jogo.pbp: the emulator chooses by extension.
    db::EntradaJogo e;
    e.file = "Jogo.pbp";
    e.name = "Jogo";
    db::replace_games("psx", {e});
    // The first 16 bytes of the marker are enough for this file to count as a fake ROM, so
    // keep_game may replace it. With other content at this path the game would have to stay in
    // TEMP.
    escrever_arquivo(sd("psx") / "Jogo.pbp", std::string(fakeroms::FAKE_ROM_MARKER.data(), 16));
    escrever_arquivo(temp("psx") / "Jogo.pbp", "PBP real");
    auto instalado = keep_game("psx", "Jogo.pbp", temp("psx") / "Jogo.pbp");
    ASSERT_TRUE(instalado) << log();
    EXPECT_EQ(*instalado, sd("psx") / "Jogo.pbp");
    EXPECT_EQ(ler_arquivo(*instalado), "PBP real");
}

TEST_F(Colocacao, Ps3FolderGetsItsAnchorAndTheStoreRecordsTheAnchor) {
    jogo("ps3", "Jogo.7z");
    // For PS3 the fake ROM already has the anchor's name, so placing the game turns this same file
    // from a fake into a real anchor.
    ASSERT_TRUE(fakeroms::is_fake(sd("ps3") / "Jogo.m3u"));
    const fs::path item = temp("ps3") / "Jogo";
    escrever_arquivo(item / "PS3_GAME/USRDIR/EBOOT.BIN", "eboot");
    escrever_arquivo(item / "PS3_GAME/USRDIR/dados.bin", std::string(5000, 'x'));

    auto instalado = keep_game("ps3", "Jogo.7z", item / "PS3_GAME/USRDIR/EBOOT.BIN");
    ASSERT_TRUE(instalado) << log();
    const fs::path ancora = sd("ps3") / "Jogo.m3u";
    EXPECT_EQ(*instalado, ancora);
    // The anchor must hold the launcher's path on the shelf. The path that was passed in lies in
    // TEMP and stops existing once the folder has moved.
    EXPECT_EQ(ler_arquivo(ancora),
              (sd("ps3") / "Jogo/PS3_GAME/USRDIR/EBOOT.BIN").lexically_normal().string() + "\n");
    auto row = db::get_game("ps3", "Jogo.7z");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->real_path, ancora.string());
    // 5 bytes of "eboot" plus 5000 of dados.bin give 5005.
    EXPECT_EQ(row->disk_size, 5005);  // the folder, not the anchor
}

// The catalogue name has no dash and the shelf folder does, yet both must be taken as the same
// game. The download then goes into the existing folder, and no second folder is made beside it.
TEST_F(Colocacao, SkeletonFolderIsFilledAndTheEntryWithItsCoverFollowsTheLauncher) {
    const std::string file = "Hollow Knight Silksong.7z";
    jogo("windows", file);
    const fs::path esqueleto = sd("windows") / "Hollow Knight - Silksong";
    fs::path fake_dentro = esqueleto / "Hollow Knight - Silksong.exe";
    // The fake ROM lies inside the folder under a launcher name the download does not have. It
    // must disappear, and the gamelist entry that points to it must move to Silksong.exe.
    fakeroms::create_fake_rom(fake_dentro);
    escrever_arquivo(esqueleto / "leia.txt", "notas");
    escrever_arquivo(gamelist::caminho(sd("windows")),
                     "<?xml version=\"1.0\"?>\n<gameList>\n  <game>\n"
                     "    <path>./Hollow Knight - Silksong/Hollow Knight - Silksong.exe</path>\n"
                     "    <name>Hollow Knight: Silksong</name>\n"
                     "    <image>./images/silksong.png</image>\n  </game>\n</gameList>\n");
    const fs::path item = temp("windows") / "Hollow Knight Silksong";
    escrever_arquivo(item / "Silksong.exe", "MZ jogo");
    // A second executable makes the download more than a lone file, so it is placed as a folder.
    // The launcher is the one handed to keep_game.
    escrever_arquivo(item / "UnityCrashHandler64.exe", "MZ lixo");

    auto instalado = keep_game("windows", file, item / "Silksong.exe");
    ASSERT_TRUE(instalado) << log();
    // The returned path is the folder, while the gamelist entry names the executable inside it.
    EXPECT_EQ(*instalado, esqueleto);
    EXPECT_EQ(ler_arquivo(esqueleto / "Silksong.exe"), "MZ jogo");
    EXPECT_FALSE(paths::existe(fake_dentro));
    // Notes that came with the skeleton are removed along with its fake ROM, so the folder ends up
    // holding the download's files.
    EXPECT_FALSE(paths::existe(esqueleto / "leia.txt"));
    EXPECT_FALSE(paths::existe(sd("windows") / "Hollow Knight Silksong"));
    const std::string gl = ler_arquivo(gamelist::caminho(sd("windows")));
    EXPECT_NE(gl.find("<path>./Hollow Knight - Silksong/Silksong.exe</path>"), std::string::npos)
        << gl;
    // The cover survives because the existing entry keeps its other fields and only its path
    // changes. An entry written from scratch would lose the image.
    EXPECT_NE(gl.find("<image>./images/silksong.png</image>"), std::string::npos) << gl;
    EXPECT_NE(log().find("gamelist reapontado"), std::string::npos) << log();
}

TEST_F(Colocacao, WhatIsNotAFakeRomOrSkeletonAtTheDestinationSurvivesAndTheGameStaysInTemp) {
    struct Caso {
        std::string sistema, file, destino, item_nome;
        std::vector<std::string> arquivos;
    };
    // The user's own image where the lone game file would go; a members' install (a folder
    // with a real file) where a folder game goes.
    for (const Caso& c : {Caso{"ps2", "Jogo.iso.7z", "Jogo.iso", "Jogo.iso", {"Jogo.iso"}},
                          Caso{"windows", "Jogo.7z", "Jogo/salvo.dat", "Jogo",
                               {"Jogo.iso", "outro.iso"}}}) {
        SCOPED_TRACE(c.sistema);
        jogo(c.sistema, c.file);
        // Written after jogo, so in the ps2 case it replaces the fake ROM that was just created at
        // the same path.
        escrever_arquivo(sd(c.sistema) / c.destino, "do usuário");
        const fs::path item = temp(c.sistema) / c.item_nome;
        for (const auto& a : c.arquivos) escrever_arquivo(item / a, "baixado");

        EXPECT_FALSE(keep_game(c.sistema, c.file, item / "Jogo.iso"));
        EXPECT_EQ(ler_arquivo(sd(c.sistema) / c.destino), "do usuário");
        EXPECT_EQ(ler_arquivo(item / "Jogo.iso"), "baixado");
        auto row = db::get_game(c.sistema, c.file);
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->installed);
        // The job must stay ready and the row not installed. That combination lets a later run
        // find the finished copy in TEMP instead of downloading it again.
        EXPECT_EQ(db::get_download(c.sistema, c.file)->state, db::STATE_READY);
        EXPECT_NE(log().find("keep erro: " + c.sistema + "/" + c.file), std::string::npos);
    }
    // The windows fake ROM deleted before the refusal is back on the shelf.
    EXPECT_TRUE(fakeroms::is_fake(sd("windows") / fakeroms::fake_rom_name("windows", "Jogo.7z")));
}

// One game can have two items in TEMP, the extracted folder and the same name with " (disco)" for
// an opened image. Both have to go, while the folder of another game beside them stays.
TEST_F(Colocacao, DiscardRemovesJobAndBothTempCopiesAndRestoresTheFakeRom) {
    const std::string file = "Jogo.iso.7z";
    jogo("ps3", file);
    const fs::path pasta = temp("ps3") / "Jogo.iso";
    const fs::path disco = temp("ps3") / "Jogo.iso (disco)";
    escrever_arquivo(pasta / "x.bin", "x");
    escrever_arquivo(disco / "PS3_GAME/USRDIR/EBOOT.BIN", "eboot");
    escrever_arquivo(temp("ps3") / "Outro/fica.bin", "fica");
    // Removed beforehand so that finding it at the end proves the discard created it.
    fs::remove(sd("ps3") / fakeroms::fake_rom_name("ps3", file));
    // The row claims an installed copy inside TEMP. Once that folder is deleted the claim would be
    // false, so the discard must also clear the installed flag.
    db::set_game_installed("ps3", file, true, 10, (disco / "PS3_GAME/USRDIR/EBOOT.BIN").string());

    discard_game("ps3", file);
    EXPECT_FALSE(db::get_download("ps3", file));
    EXPECT_FALSE(paths::existe(pasta));
    EXPECT_FALSE(paths::existe(disco));
    EXPECT_TRUE(paths::existe(temp("ps3") / "Outro/fica.bin"));
    EXPECT_TRUE(fakeroms::is_fake(sd("ps3") / fakeroms::fake_rom_name("ps3", file)));
    EXPECT_FALSE(db::get_game("ps3", file)->installed);
}

TEST_F(Colocacao, DiscardWithAStoreErrorStillCleansTempAndRestoresTheFakeRom) {
    const std::string file = "Jogo.iso.7z";
    jogo("ps2", file);
    const fs::path pasta = temp("ps2") / "Jogo.iso";
    escrever_arquivo(pasta / "Jogo.iso", "baixado");
    fs::remove(sd("ps2") / fakeroms::fake_rom_name("ps2", file));
    db::set_game_installed("ps2", file, true, 7, (pasta / "Jogo.iso").string());
    // Only the job table is lost, so the games table can still be updated. The discard has to log
    // the failed cancellation and carry on with the files, the fake ROM and the game's row.
    db::executar("DROP TABLE downloads");  // every job query now fails

    discard_game("ps2", file);
    EXPECT_NE(log().find("descarte: cancelamento do job falhou: "), std::string::npos) << log();
    EXPECT_FALSE(paths::existe(pasta));
    EXPECT_TRUE(fakeroms::is_fake(sd("ps2") / fakeroms::fake_rom_name("ps2", file)));
    EXPECT_FALSE(db::get_game("ps2", file)->installed);
}

// The game was opened again and another live runner began its job meanwhile: the discard
// leaves that job, its files and the game's record as they are.
TEST_F(Colocacao, DiscardLeavesAJobThatAnotherLiveProcessBeganAlone) {
    const std::string file = "Jogo.iso.7z";
    jogo("ps2", file);
    const fs::path pasta = temp("ps2") / "Jogo.iso";
    escrever_arquivo(pasta / "Jogo.iso", "baixando");
    escrever_arquivo(temp("ps2") / "cdn-Jogo.iso.7z.part", "parte");
    fs::remove(sd("ps2") / fakeroms::fake_rom_name("ps2", file));
    // The parent process is alive and is not this one, so the row looks like the work of another
    // running process.
    const auto outro = static_cast<std::int64_t>(::getppid());
    db::upsert_download("ps2", file, {{"state", std::string(db::STATE_DOWNLOADING)},
                                      {"pid", outro},
                                      {"temp_path", (temp("ps2") / "cdn-Jogo.iso.7z").string()}});
    // That process's hold on the job's lockfile (any open file holding the lock counts).
    trava::Trava dono(temp("ps2") / "Jogo.iso.7z.tavixjob");
    // The row alone does not show that the job is held, so the test also takes the lock, on a file
    // named after the game plus .tavixjob in the system's TEMP folder.
    ASSERT_TRUE(dono.tentar());

    discard_game("ps2", file);
    const auto job = db::get_download("ps2", file);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, db::STATE_DOWNLOADING);
    EXPECT_EQ(job->pid, outro);
    EXPECT_EQ(ler_arquivo(pasta / "Jogo.iso"), "baixando");
    EXPECT_EQ(ler_arquivo(temp("ps2") / "cdn-Jogo.iso.7z.part"), "parte");
    // The fake ROM was removed above and must stay absent: putting it back would already be a
    // change to a game that another process is working on.
    EXPECT_FALSE(paths::existe_sem_seguir(sd("ps2") / fakeroms::fake_rom_name("ps2", file)));
    EXPECT_NE(log().find("está sendo baixado por outro processo; nada foi apagado"), std::string::npos) << log();
}

TEST_F(Colocacao, CompleteTempCopyIsFoundUnderEachOfItsThreeNames) {
    struct Caso {
        std::string nome;
        std::string sistema, file;
        std::string estado;
        std::string criar;  // relative to TEMP
        std::optional<std::string> temp_path;
        std::optional<std::string> esperado;  // relative to TEMP
    };
    // For a file named X.iso.7z the lookup tries the folder X.iso, the folder "X.iso (disco)" and
    // the file under its own name. The D case has its file on disk but a suspended job, and the E
    // case has a ready job but no file, so state and file are both required.
    const std::vector<Caso> casos = {
        {"extracted folder", "ps2", "A.iso.7z", "ready", "A.iso/A.iso", {}, "A.iso/A.iso"},
        {"opened PS3 image", "ps3", "B.iso.7z", "ready", "B.iso (disco)/PS3_GAME/USRDIR/EBOOT.BIN",
         {}, "B.iso (disco)/PS3_GAME/USRDIR/EBOOT.BIN"},
        {"unextracted arcade zip", "naomi", "C.zip", "ready", "C.zip", "C.zip", "C.zip"},
        {"unextracted zip, row without its path", "mame", "F.zip", "ready", "F.zip", {}, "F.zip"},
        {"cut download", "ps2", "D.iso.7z", "suspended", "D.iso/D.iso", {}, std::nullopt},
        {"ready row, copy gone", "ps2", "E.iso.7z", "ready", "", {}, std::nullopt},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        if (!c.criar.empty()) escrever_arquivo(temp(c.sistema) / c.criar, "jogo");
        std::map<std::string, db::Valor> col{{"state", c.estado}};
        if (c.temp_path) col["temp_path"] = (temp(c.sistema) / *c.temp_path).string();
        db::upsert_download(c.sistema, c.file, col);
        auto achado = copia_completa_em_temp(c.sistema, c.file);
        if (c.esperado) {
            ASSERT_TRUE(achado);
            EXPECT_EQ(*achado, temp(c.sistema) / *c.esperado);
        } else {
            EXPECT_FALSE(achado);
        }
    }
    // Without a job row nothing says that a copy is complete, so the lookup gives no result.
    EXPECT_FALSE(copia_completa_em_temp("ps2", "sem job.iso"));
}

// With KEEP_TEMP the copy is returned where it lies and ja_guardado is false. With KEEP_ASK it is
// moved to the shelf first, and the caller gets the shelf path with ja_guardado true, so it must
// not try to keep the game again.
TEST_F(Colocacao, WorkerReuseKeepsTheCopyFirstUnlessTheModeIsTemp) {
    const std::string file = "Jogo.iso.7z";
    for (const std::string modo : {db::KEEP_TEMP, db::KEEP_ASK}) {
        SCOPED_TRACE(modo);
        jogo("ps2", file);
        db::upsert_system("ps2", 1);
        db::set_keep_mode("ps2", modo);
        escrever_arquivo(temp("ps2") / "Jogo.iso/Jogo.iso", "imagem");
        auto copia = reusar_copia_em_temp("ps2", file);
        ASSERT_TRUE(copia) << log();
        if (modo == db::KEEP_TEMP) {
            EXPECT_FALSE(copia->ja_guardado);
            EXPECT_EQ(copia->caminho, temp("ps2") / "Jogo.iso/Jogo.iso");
            // Clears the copy and its rows so that the second mode starts from a fresh game.
            discard_game("ps2", file);
        } else {
            EXPECT_TRUE(copia->ja_guardado);
            EXPECT_EQ(copia->caminho, sd("ps2") / "Jogo.iso");
            EXPECT_EQ(copia_no_disco("ps2", file), sd("ps2") / "Jogo.iso");
            EXPECT_FALSE(paths::existe(temp("ps2") / "Jogo.iso"));
        }
    }
}

// A ready game stays its runner's while it is played from TEMP: "Limpar cache" and the stale
// sweep leave it, the keep that follows places it on the shelf and ends the claim, and only
// then is what is left in TEMP the cache's.
TEST_F(Colocacao, TheRunnersClaimOutlivesTheDownloadUntilTheGameIsShelved) {
    const std::string file = "Jogo.iso.7z";
    jogo("ps2", file);
    db::upsert_system("ps2", 1);
    const fs::path lancavel = temp("ps2") / "Jogo.iso" / "Jogo.iso";
    // The job goes through the usual order: begin takes the claim, the state moves to extracting,
    // the file appears, and finish_ready records the launchable path and its size, 6 bytes for
    // "imagem".
    jobs::begin("ps2", file);
    jobs::set_state("ps2", file, db::STATE_EXTRACTING);
    escrever_arquivo(lancavel, "imagem");
    jobs::finish_ready("ps2", file, lancavel, 6);

    // Zero means the sweep found no stale job. A ready game whose runner still holds its claim
    // must not count as abandoned, and limpar_temp must spare it for the same reason.
    EXPECT_EQ(jobs::cleanup_stale(), 0);
    jobs::limpar_temp();
    ASSERT_EQ(ler_arquivo(lancavel), "imagem");
    EXPECT_EQ(db::get_game("ps2", file)->real_path, lancavel.string());

    EXPECT_EQ(keep_game("ps2", file, lancavel), sd("ps2") / "Jogo.iso");
    EXPECT_EQ(ler_arquivo(sd("ps2") / "Jogo.iso"), "imagem");
    const auto jogo = db::get_game("ps2", file);
    EXPECT_TRUE(jogo->installed);
    EXPECT_EQ(jogo->real_path, (sd("ps2") / "Jogo.iso").string());
    const fs::path lock = jobs::detail::caminho_do_lockfile(temp("ps2"), file);
    // Ending the claim means both that the lockfile is deleted and that the lock is free. The job
    // row itself stays behind as ready.
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(trava::ocupada(lock));
    EXPECT_EQ(db::get_download("ps2", file)->state, db::STATE_READY);
}

// A game that another runner shelved since this one started is opened from the shelf by the
// worker's first step, instead of being fetched again.
TEST_F(Colocacao, WorkerReuseFindsAGameShelvedMeanwhile) {
    const std::string file = "Jogo.iso.7z";
    jogo("ps2", file);
    // Nothing but the fake ROM exists yet, so this call must find no copy. It shows that the later
    // hit comes from the file and row added in between, and that a fake ROM is not taken for the
    // game.
    EXPECT_FALSE(reusar_copia_em_temp("ps2", file));
    escrever_arquivo(sd("ps2") / "Jogo.iso", "imagem");
    db::set_game_installed("ps2", file, true, 6, (sd("ps2") / "Jogo.iso").string());
    const auto copia = reusar_copia_em_temp("ps2", file);
    ASSERT_TRUE(copia) << log();
    EXPECT_TRUE(copia->ja_guardado);
    EXPECT_EQ(copia->caminho, sd("ps2") / "Jogo.iso");
}

// The store names an installed copy that is gone, as a runner sees it between another
// runner's move of the game onto the shelf and that runner's write of the row. While another
// process holds the game nothing is touched; a row that names another copy by now is looked
// at again; only a row that still names the gone copy is cleared, with the fake ROM back. The
// claim is let go in every case.
TEST_F(Colocacao, AGoneInstalledCopyIsClearedOnlyUnderTheClaimWhileTheRowStillNamesIt) {
    const std::string file = "Jogo.iso.7z";
    jogo("ps2", file);
    // No file is ever created at this path, which makes it the copy that is gone.
    const std::string sumida = (temp("ps2") / "Jogo.iso" / "Jogo.iso").string();
    const std::string guardada = (sd("ps2") / "Jogo.iso").string();
    const fs::path fake = sd("ps2") / fakeroms::fake_rom_name("ps2", file);
    const fs::path lock = jobs::detail::caminho_do_lockfile(temp("ps2"), file);
    // The lockfile lies in this folder, so the folder must exist before the lock can be taken.
    fs::create_directories(temp("ps2"));
    // With the fake ROM removed, its presence after each call tells whether that call cleared the
    // game.
    fs::remove(fake);
    auto linha = [&] { return db::get_game("ps2", file); };

    db::set_game_installed("ps2", file, true, 6, sumida);
    {
        // Another owner: the lock taken through another open of the file.
        trava::Trava outro(lock);
        ASSERT_TRUE(outro.tentar());
        EXPECT_EQ(instalado_sumiu("ps2", file, sumida), Sumido::de_outro);
        EXPECT_TRUE(linha()->installed);
        EXPECT_EQ(linha()->real_path, sumida);
        EXPECT_FALSE(fs::exists(fake));
        // The refused call must leave the other owner's lock in place, so giving up the attempt
        // may not release or delete it.
        EXPECT_TRUE(outro.dono());
    }

    db::set_game_installed("ps2", file, true, 6, guardada);
    // The caller still asks about sumida while the row now names guardada. The answer is mudou
    // although no file was created at guardada either, so it rests on comparing the paths, and the
    // caller is expected to read the row again.
    EXPECT_EQ(instalado_sumiu("ps2", file, sumida), Sumido::mudou);
    EXPECT_TRUE(linha()->installed);
    EXPECT_EQ(linha()->real_path, guardada);
    EXPECT_FALSE(fs::exists(fake));
    EXPECT_FALSE(trava::ocupada(lock));

    db::set_game_installed("ps2", file, true, 6, sumida);
    // The row and the argument name the same missing path and the claim is free. The row then
    // loses both its installed flag and its path, and the fake ROM returns so the game can still
    // be picked on the shelf.
    EXPECT_EQ(instalado_sumiu("ps2", file, sumida), Sumido::limpo);
    EXPECT_FALSE(linha()->installed);
    EXPECT_FALSE(linha()->real_path);
    EXPECT_TRUE(fakeroms::is_fake(fake));
    EXPECT_FALSE(trava::ocupada(lock));
}

TEST_F(Colocacao, PathsReadFromTheGamesFilesMustStayInsideItsOwnTempFolder) {
    struct Caso {
        std::string nome, indice, texto;
        bool aceito;
    };
    const fs::path fora = raiz() / "fora" / "jogo.bin";
    escrever_arquivo(fora, "do usuário");
    // This file exists and lies inside TEMP, but in the folder of another game. Being under the
    // system's TEMP folder is therefore not enough for a path to be accepted.
    escrever_arquivo(temp("psx") / "Outro" / "outro.bin", "outro jogo");
    // The accepted playlist starts with a byte order mark and has a comment and a blank line, none
    // of which may be read as a path. The climbing cue uses a lower-case keyword and no quotes,
    // and its path must still be noticed. In the last playlist only the second entry leaves the
    // folder, so checking the first is not enough.
    const std::vector<Caso> casos = {
        {"cue inside", "Jogo.cue", "FILE \"Jogo (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n", true},
        {"m3u inside with a comment", "Jogo.m3u", "\xEF\xBB\xBF#EXTM3U\nJogo.cue\n\n", true},
        {"cue absolute outside", "Jogo.cue", "FILE \"" + fora.string() + "\" BINARY\n", false},
        {"cue climbing out", "Jogo.cue", "file ../../../fora/jogo.bin BINARY\n", false},
        {"cue into another game", "Jogo.cue", "FILE \"../Outro/outro.bin\" BINARY\n", false},
        {"m3u absolute outside", "Jogo.m3u", fora.string() + "\n", false},
        {"m3u climbing out", "Jogo.m3u", "Disc1.cue\n../../x\n", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const fs::path pasta = temp("psx") / "Jogo";
        fs::remove_all(pasta);
        escrever_arquivo(pasta / "Jogo (Track 1).bin", "faixa");
        // Playlist cases need this valid cue as their target. Cue cases overwrite it on the next
        // line, because their index has the same name.
        escrever_arquivo(pasta / "Jogo.cue", "FILE \"Jogo (Track 1).bin\" BINARY\n");
        escrever_arquivo(pasta / c.indice, c.texto);
        if (c.aceito) {
            EXPECT_NO_THROW(conferir_caminhos_do_jogo("psx", "Jogo.7z", temp("psx") / "Jogo.7z", pasta / c.indice));
        } else {
            EXPECT_THROW(conferir_caminhos_do_jogo("psx", "Jogo.7z", temp("psx") / "Jogo.7z", pasta / c.indice),
                         ErroColocacao);
        }
    }
    // A launchable outside the game's items (a playlist that was followed out).
    EXPECT_THROW(conferir_caminhos_do_jogo("psx", "Jogo.7z", std::nullopt, fora), ErroColocacao);
    // The rule also covers the launchable itself: with no index to read, a file in another game's
    // folder is refused in the same way.
    EXPECT_THROW(conferir_caminhos_do_jogo("psx", "Jogo.7z", std::nullopt, temp("psx") / "Outro" / "outro.bin"),
                 ErroColocacao);
    // The check only reads and refuses; a file that an index pointed to must come through
    // unchanged.
    EXPECT_EQ(ler_arquivo(fora), "do usuário");
}

TEST_F(Colocacao, TempPathsBelongToTheirGameAndAreNeverAKeptCopy) {
    jogo("naomi", "C.zip", (temp("naomi") / "C.zip").string());
    escrever_arquivo(temp("naomi") / "C.zip", "PK");
    db::set_game_installed("naomi", "C.zip", true, 2, (temp("naomi") / "C.zip").string());
    EXPECT_TRUE(em_temp("naomi", temp("naomi") / "C.zip"));
    // The system's TEMP folder does not count as lying inside itself, so a path that names only
    // the folder is not mistaken for a game's file.
    EXPECT_FALSE(em_temp("naomi", temp("naomi")));
    EXPECT_FALSE(em_temp("naomi", sd("naomi") / "C.zip"));
    EXPECT_EQ(jogo_do_caminho_em_temp("naomi", temp("naomi") / "C.zip"), "C.zip");
    // D.zip has neither a job nor a game row, so it has no owner even though its path lies in
    // TEMP.
    EXPECT_EQ(jogo_do_caminho_em_temp("naomi", temp("naomi") / "D.zip"), std::nullopt);
    EXPECT_EQ(jogo_do_caminho_em_temp("naomi", sd("naomi") / "C.zip"), std::nullopt);
    // Known only through the store's real path (no job row).
    db::delete_download("naomi", "C.zip");
    EXPECT_EQ(jogo_do_caminho_em_temp("naomi", temp("naomi") / "C.zip"), "C.zip");
    // An installed row pointing into TEMP is not a copy on the shelf.
    EXPECT_EQ(copia_no_disco("naomi", "C.zip"), std::nullopt);
}

}  // namespace
}  // namespace tavix::runner::colocacao
