/*
 * Checks the SQLite store through its db functions, each fixture test on its own temporary
 * install. Most tests write with the upsert, set or replace calls and read back with the matching
 * getters; raw SQL through consultar and executar looks at, or plants, stored text that the
 * getters would translate. State belongs to a connection, and each thread has its own, so a
 * short-lived std::thread stands for a second connection, and whole child processes stand for
 * other programs. The disabled writer test is the body of those children and takes its orders from
 * the environment.
 */
#include "tavix_core/db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tavix_core/core.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/banco_travado.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace lx = tavix::plataforma::linux;

namespace {

class Store : public teste::BancoTemporario {};

// Reads the stored text without get_setting's JSON decoding. A missing row gives "<sem linha>", so
// a failed comparison says what happened; a row holding SQL NULL makes std::get throw, so use it
// only on text values.
std::string texto_cru(const std::string& key) {
    auto l = db::consultar("SELECT value FROM settings WHERE key=?", {key});
    return l.empty() ? "<sem linha>" : std::get<std::string>(l[0].at("value"));
}

// Builds a complete row: size and md5 are always present here, an empty md5 being an empty string
// and not an absent value. A row lacking either must be built by hand, as the rollback test does.
db::EntradaJogo jogo(const std::string& file, const std::string& name, std::int64_t size,
                     const std::string& md5) {
    return db::EntradaJogo{file, name, size, false, md5};
}

}  // namespace

TEST_F(Store, ArquivoEmWalComEsperaDe30s) {
    auto modo = db::consultar("PRAGMA journal_mode");
    EXPECT_EQ(std::get<std::string>(modo.at(0).at("journal_mode")), "wal");
    EXPECT_EQ(db::ESPERA_PADRAO, std::chrono::milliseconds(30000));
    // The version is kept as the bare text 2, with no JSON quotes around it.
    EXPECT_EQ(texto_cru("schema_version"), "2");
    EXPECT_TRUE(std::filesystem::exists(paths::DB_FILE));
}

// While another program holds the write lock, a write of this thread waits as its observer
// says: it hears the wait grow, a no gives the wait up (EsperaAbandonada, nothing written),
// and it hears the end of each wait once; other threads keep the store's own wait.
TEST_F(Store, UmaEsperaPeloBancoOcupadoEDoObservadorDaThread) {
    // Written while the lock is free and before the observer is set, so it adds nothing to vistos
    // or fins.
    db::set_setting("antes", 1);
    std::vector<std::chrono::milliseconds> vistos;
    int fins = 0;
    db::observar_espera({.esperando =
                             [&vistos](std::chrono::milliseconds passou) {
                                 vistos.push_back(passou);
                                 // True keeps waiting. A report of 250 ms goes on; the first one
                                 // at 300 ms or more answers false and ends the wait, which is why
                                 // the last recorded value is checked against 300.
                                 return passou < std::chrono::milliseconds(300);
                             },
                         .terminou = [&fins] { ++fins; }});
    {
        // The inner scope ends the lock's life before the same write is tried again.
        teste::BancoTravado travado(paths::DB_FILE);
        EXPECT_THROW(db::set_setting("durante", 2), db::EsperaAbandonada);
    }
    // One report under the limit and the one that refused make two. It is an ASSERT because back()
    // on an empty vector is undefined.
    ASSERT_GE(vistos.size(), 2u);
    // The observer is given the total time of the wait so far, not the step since the last report,
    // so values may repeat but not fall.
    EXPECT_TRUE(std::is_sorted(vistos.begin(), vistos.end()));
    EXPECT_GE(vistos.back(), std::chrono::milliseconds(300));
    EXPECT_EQ(fins, 1);
    // The lock gone, the same write goes through without waiting.
    db::set_setting("durante", 2);
    EXPECT_EQ(db::get_setting("durante"), 2);
    // Still 1: a write that did not have to wait does not call terminou.
    EXPECT_EQ(fins, 1);
    // The lambdas hold references to vistos and fins, so the observer is taken off before those
    // locals die; a later wait on this thread would otherwise call into them.
    db::observar_espera({});
}

TEST_F(Store, ValoresDeConfiguracao) {
    db::set_setting("language", "en");
    // A list of pairs that start with a string becomes a JSON object, so the value can be indexed
    // by key when it is read back.
    db::set_setting("decompress", {{"ps2", true}, {"snes", false}});
    db::set_setting("netplay_apelido", "João");
    EXPECT_EQ(db::get_setting("language"), "en");
    EXPECT_EQ(db::get_setting("decompress")["snes"], false);
    EXPECT_EQ(db::get_setting("netplay_apelido"), "João");
    EXPECT_EQ(texto_cru("netplay_apelido"), "\"Jo\\u00e3o\"");  // non-ASCII escaped
    EXPECT_EQ(db::get_setting("falta", "padrão"), "padrão");

    // Planted past set_setting: abc is not valid JSON, and get_setting then hands back the raw
    // text as a string rather than the default 7.
    db::executar("INSERT OR REPLACE INTO settings(key, value) VALUES('cru', 'abc')");
    EXPECT_EQ(db::get_setting("cru", 7), "abc");
    db::executar("INSERT OR REPLACE INTO settings(key, value) VALUES('nulo', 'null')");
    // The default stands in only for a missing row. A row that exists with JSON null, or with SQL
    // NULL as below, reads as null.
    EXPECT_TRUE(db::get_setting("nulo", "padrão").is_null());
    db::executar("INSERT OR REPLACE INTO settings(key, value) VALUES('sqlnulo', NULL)");
    EXPECT_TRUE(db::get_setting("sqlnulo", "padrão").is_null());
}

TEST_F(Store, VersaoDoEsquemaSobeMasNuncaDesce) {
    // The version is checked when a connection opens, and this thread already has one, so a new
    // thread is needed to open another. The join makes the check finish before the row is read.
    auto nova_conexao = [] { std::thread([] { db::conn(); }).join(); };
    // Stored text and what it becomes: 1 is raised to 2, also when quoted and padded with spaces;
    // x is no number and is replaced by 2; 3 is newer than this code's version and stays.
    for (auto [guardado, esperado] : {std::pair{"1", "2"}, {" \"1\" ", "2"}, {"x", "2"}, {"3", "3"}}) {
        db::executar("UPDATE settings SET value=? WHERE key='schema_version'", {std::string(guardado)});
        nova_conexao();
        EXPECT_EQ(texto_cru("schema_version"), esperado) << guardado;
    }
}

TEST_F(Store, ModosDeGuardar) {
    // A system with no row reads as KEEP_ASK.
    EXPECT_EQ(db::get_keep_mode("psx"), db::KEEP_ASK);
    // Setting the mode creates the missing system row, with a game count of 0.
    db::set_keep_mode("psx", db::KEEP_TEMP);
    auto s = db::all_systems();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].game_count, 0);
    db::upsert_system("psx", 120);
    // upsert_system updates the count of an existing row and leaves the chosen mode alone.
    EXPECT_EQ(db::get_keep_mode("psx"), db::KEEP_TEMP);
    EXPECT_EQ(db::all_systems()[0].game_count, 120);
    db::upsert_system("gba", 3);
    // psx was inserted first, so the listing does not follow insertion order.
    EXPECT_EQ(db::all_systems()[0].name, "gba");
    db::delete_system("psx");
    // The mode goes with the row, so a system added again later starts from KEEP_ASK.
    EXPECT_EQ(db::get_keep_mode("psx"), db::KEEP_ASK);
}

TEST_F(Store, ReplaceGamesMantemOsFatosLocais) {
    db::replace_games("ps2", {jogo("a.iso.7z", "A", 10, "m1"), jogo("b.iso.7z", "B", 20, "m2")});
    db::set_game_fake("ps2", "a.iso.7z", true);
    db::set_game_installed("ps2", "a.iso.7z", true, 999, "/roms/ps2/a.iso");

    // Rows are matched by system and file. For a.iso.7z the catalogue's name, size and md5 are
    // overwritten while has_fake, installed, disk_size and real_path survive; b.iso.7z is not in
    // the new list and is dropped.
    db::replace_games("ps2", {jogo("a.iso.7z", "A novo", 11, "m9"), jogo("c.iso.7z", "C", 30, "m3")});
    auto a = db::get_game("ps2", "a.iso.7z");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "A novo");
    EXPECT_EQ(a->size, 11);
    EXPECT_EQ(a->md5, "m9");
    EXPECT_TRUE(a->has_fake);
    EXPECT_TRUE(a->installed);
    EXPECT_EQ(a->disk_size, 999);
    EXPECT_EQ(a->real_path, "/roms/ps2/a.iso");
    EXPECT_FALSE(db::get_game("ps2", "b.iso.7z"));
    EXPECT_EQ(db::games_for_system("ps2").size(), 2u);
    // Usage sums disk_size, here 999, and not the catalogue sizes, which would give 11 + 30 = 41.
    EXPECT_EQ(db::total_disk_usage(), 999);

    // Replacing with an identical list must change nothing in the rows, local facts included.
    const auto antes = db::games_for_system("ps2");
    db::replace_games("ps2", {jogo("a.iso.7z", "A novo", 11, "m9"), jogo("c.iso.7z", "C", 30, "m3")});
    const auto depois = db::games_for_system("ps2");
    ASSERT_EQ(antes.size(), depois.size());
    for (std::size_t i = 0; i < antes.size(); ++i) EXPECT_EQ(antes[i].como_mapa(), depois[i].como_mapa());

    // Marking a game as not installed, with the size and path left out, also clears both stored
    // values.
    db::set_game_installed("ps2", "a.iso.7z", false);
    a = db::get_game("ps2", "a.iso.7z");
    EXPECT_EQ(a->disk_size, 0);
    EXPECT_FALSE(a->real_path);
    db::set_game_installed("ps2", "nao-existe", true, 5);  // no row: nothing happens
    EXPECT_FALSE(db::get_game("ps2", "nao-existe"));

    // An empty list is a real replacement, not a no-op: it removes all rows of the system,
    // whatever local facts they held.
    db::replace_games("ps2", {});
    EXPECT_TRUE(db::games_for_system("ps2").empty());
}

TEST_F(Store, ReplaceGamesDesfazTudoNumErro) {
    db::replace_games("snes", {jogo("x.zip", "X", 1, "a")});
    // The absent values break a NOT NULL constraint. It is listed after the good row z.zip, so a
    // replace that was not one transaction could leave z.zip behind or lose x.zip.
    db::EntradaJogo ruim{"y.zip", "Y", std::nullopt, true, std::nullopt};
    EXPECT_THROW(db::replace_games("snes", {jogo("z.zip", "Z", 2, "b"), ruim}), db::ErroBanco);
    auto linhas = db::games_for_system("snes");
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(linhas[0].file, "x.zip");
    EXPECT_EQ(db::systems_with_games(), std::vector<std::string>{"snes"});
    // On the screen the failure reads in the player's language, SQLite's own text as it comes;
    // what() keeps the Portuguese.
    for (const auto& [lingua, inicio] : {std::pair{"en", "Database error: "}, std::pair{"es", "Error en la base de datos: "}}) {
        SCOPED_TRACE(lingua);
        i18n::set_language(lingua);
        std::string jogador, pt;
        try {
            db::replace_games("snes", {ruim});
        } catch (const db::ErroBanco& e) {
            jogador = para_o_jogador(e);
            pt = e.what();
        }
        // Restored before the checks, so later code runs in Portuguese whatever they find.
        i18n::set_language("pt");
        EXPECT_TRUE(jogador.starts_with(inicio)) << jogador;
        EXPECT_TRUE(pt.starts_with("Erro no banco de dados: ")) << pt;
        // Drops each language's prefix and compares the rest: 16 characters for "Database error:
        // ", and everything past the first ": " in the Portuguese, which starts at position 24.
        EXPECT_EQ(jogador.substr(std::string_view(inicio).size()), pt.substr(pt.find(": ") + 2));
        EXPECT_NE(pt.find("NOT NULL"), std::string::npos) << pt;
    }
}

TEST_F(Store, ExtrasDoJogo) {
    db::replace_extras("switch", {{"Jogo [0100AAA000001800][v65536].nsp", "0100AAA000001000",
                                   "update", 65536, std::nullopt, "m", ""},
                                  {"DLC.nsp", "0100AAA000001000", "dlc", std::nullopt, 5, "n",
                                   "__dlcs_switch"}});
    // The id is asked in lower case and stored in upper case, so the match must ignore case.
    auto extras = db::extras_do_jogo("switch", "0100aaa000001000");
    ASSERT_EQ(extras.size(), 2u);
    EXPECT_EQ(extras[0].file, "DLC.nsp");
    EXPECT_EQ(extras[0].origem, "__dlcs_switch");
    // This row came with an empty origin, which reads back as the system's own name; its absent
    // size reads as 0.
    EXPECT_EQ(extras[1].origem, "switch");
    EXPECT_EQ(extras[1].size, 0);

    db::set_extra_installed("switch", "DLC.nsp", true, 500);
    EXPECT_EQ(db::total_disk_usage(), 500);
    // The 500 is ignored when the extra is not installed: the stored disk size becomes 0.
    db::set_extra_installed("switch", "DLC.nsp", false, 500);
    EXPECT_EQ(db::extras_do_sistema("switch")[0].disk_size, 0);

    // The file is already there, so adding it again does not overwrite the row: base_tid stays as
    // it was instead of becoming OUTRO.
    db::adicionar_extra("switch", {"DLC.nsp", "OUTRO", "dlc", std::nullopt, 1, std::nullopt, std::nullopt});
    EXPECT_EQ(db::extras_do_sistema("switch")[0].base_tid, "0100AAA000001000");
    db::replace_extras("switch", {});
    EXPECT_TRUE(db::extras_do_sistema("switch").empty());
}

TEST_F(Store, EmuladoresEBiosNuncaSaem) {
    db::replace_emulators({{"pcsx2-linux", "pcsx2-linux.zip", 10, "aaa"}, {"rpcs3", std::nullopt, 5, "b"}});
    // The store keeps emulators under their install name, where the -linux ending becomes a
    // leading folder: pcsx2-linux turns into linux/pcsx2.
    db::set_emulator_installed("linux/pcsx2", "aaa");
    db::replace_emulators({{"pcsx2-linux", "pcsx2-linux.zip", 12, "ccc"}});
    auto todos = db::all_emulators();
    // rpcs3 is absent from the second list yet stays, unlike games, whose missing rows are
    // deleted.
    ASSERT_EQ(todos.size(), 2u);
    EXPECT_EQ(todos[0].name, "linux/pcsx2");
    // The replace changed the catalogue md5 to ccc but kept the installed one at aaa; that
    // difference is what marks the emulator for an update.
    EXPECT_EQ(todos[0].installed_md5, "aaa");
    EXPECT_TRUE(todos[0].installed);
    auto atualizar = db::emulators_needing_update();
    ASSERT_EQ(atualizar.size(), 2u);  // pcsx2 changed, rpcs3 never installed
    db::set_emulator_installed("linux/pcsx2", "ccc");
    EXPECT_EQ(db::emulators_needing_update().size(), 1u);
    // With nothing before the ending there is no name to move, so the text comes back unchanged.
    EXPECT_EQ(db::nome_de_instalacao("-linux"), "-linux");

    db::replace_bios({{"scph1001.bin", 512, "x"}, {"dc_boot.bin", 2, "y"}});
    db::set_bios_installed("dc_boot.bin");
    db::replace_bios({{"scph1001.bin", 512, "x"}});
    auto faltando = db::bios_missing();
    ASSERT_EQ(faltando.size(), 1u);
    EXPECT_EQ(faltando[0].file, "scph1001.bin");
}

TEST_F(Store, Jobs) {
    EXPECT_EQ(db::total_disk_usage(), 0);
    // Naming one column is enough to create the row; the state starts as pending and updated_at is
    // filled in.
    db::upsert_download("psx", "a.7z", {{"bytes_done", std::int64_t{10}}});
    auto d = db::get_download("psx", "a.7z");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, db::STATE_PENDING);
    EXPECT_EQ(d->bytes_done, 10);
    EXPECT_GT(d->updated_at, 0);

    // On an existing row only the named columns change, so bytes_done is still 10 further down.
    db::upsert_download("psx", "a.7z", {{"pid", std::int64_t{42}}, {"md5", std::string("m")}});
    db::set_download_state("psx", "a.7z", db::STATE_DOWNLOADING, "falhou antes");
    // A state set without an error text clears the earlier one, so an old failure does not cling
    // to a job that moved on.
    db::set_download_state("psx", "a.7z", db::STATE_DOWNLOADED);
    d = db::get_download("psx", "a.7z");
    EXPECT_EQ(d->bytes_done, 10);
    EXPECT_EQ(d->pid, 42);
    EXPECT_FALSE(d->error);
    EXPECT_EQ(d->state, db::STATE_DOWNLOADED);

    // Keys are column names, not free text: one that carries SQL is refused with ErroBanco.
    EXPECT_THROW(db::upsert_download("psx", "a.7z", {{"state='ready'; --", std::string("x")}}),
                 db::ErroBanco);

    // Setting a state creates the row if there is none. The three jobs, downloaded, ready and
    // failed, then split into one active and two stale.
    db::set_download_state("psx", "b.7z", db::STATE_READY);
    db::set_download_state("psx", "c.7z", db::STATE_FAILED);
    EXPECT_EQ(db::active_downloads().size(), 1u);
    EXPECT_EQ(db::stale_downloads().size(), 2u);
    db::delete_download("psx", "a.7z");
    EXPECT_FALSE(db::get_download("psx", "a.7z"));
}

// Shared by the writer and the test that counts its rows; both run from the same binary, so they
// agree. The last index written is 299.
constexpr int POR_PROCESSO = 300;

// Stand-in for a program writing the store (a launcher or a runner): writes its rows to the
// install and the writer number given in the environment. Run only by the test below
// (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_EscritorDoBanco, EscreveSuasLinhas) {
    const char* raiz = std::getenv("TAVIX_ESCRITOR_RAIZ");
    const char* numero = std::getenv("TAVIX_ESCRITOR");
    if (!raiz || !numero) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    // Must come after TAVIX_RAIZ is set, so that this process opens the parent's install.
    core::inicializar();
    const std::string p = numero;
    for (int i = 0; i < POR_PROCESSO; ++i) {
        // Each writer has its own system name, so no two write the same row and the final count is
        // exact. The setting below is overwritten each round and ends at the last index.
        db::upsert_download("sys" + p, std::to_string(i), {{"bytes_done", std::int64_t{i}}});
        db::set_setting("ultimo" + p, i);
    }
}

// Programs writing the same file at once lose no row, and none fails while it opens the
// store under the others' writes. They are real programs (this binary started again), each
// with its own connection: a forked copy of this process would carry over its open
// connection, which the store must never be used through.
TEST_F(Store, ProgramasEscrevendoJuntos) {
    constexpr int PROGRAMAS = 4;
    lx::Execucao resultado[PROGRAMAS];
    std::thread escritores[PROGRAMAS];
    for (int p = 0; p < PROGRAMAS; ++p) {
        lx::OpcoesProcesso op;
        op.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                   "--gtest_filter=DISABLED_EscritorDoBanco.EscreveSuasLinhas"};
        auto env = paths::clean_env();
        env["TAVIX_ESCRITOR_RAIZ"] = raiz().string();
        env["TAVIX_ESCRITOR"] = std::to_string(p);
        op.ambiente = env;
        // executar blocks until its child ends, so each child gets a thread; otherwise they would
        // run one after another. op is copied because it dies with this round, while resultado
        // outlives the joined threads.
        escritores[p] = std::thread([op, &r = resultado[p]] { r = lx::executar(op, std::chrono::seconds(60)); });
    }
    for (auto& t : escritores) t.join();
    // Exit code 0 and no signal; the child's output is printed if it ended otherwise.
    for (const auto& r : resultado) EXPECT_EQ(r.termino, (lx::Termino{0, std::nullopt})) << r.saida;
    auto n = db::consultar("SELECT COUNT(*) AS n FROM downloads");
    // 4 writers of 300 rows each: 1200.
    EXPECT_EQ(std::get<std::int64_t>(n.at(0).at("n")), PROGRAMAS * POR_PROCESSO);
    for (int p = 0; p < PROGRAMAS; ++p) EXPECT_EQ(db::get_setting("ultimo" + std::to_string(p)), POR_PROCESSO - 1);
}

// The catalogue rows streamed in file order, as the full read lists them, until the visitor
// stops; the console's other rows and other consoles never show.
TEST_F(Store, PercorrerArquivosDoCatalogoParaNoPrimeiroNao) {
    // Given out of order, so the sorted result cannot come from insertion order.
    db::replace_games("ps2", {jogo("c.iso", "C", 3, ""), jogo("a.iso", "A", 1, ""), jogo("b.iso", "B", 2, "")});
    // 0.bin would sort ahead of a.iso if another console's rows leaked in.
    db::replace_games("psx", {jogo("0.bin", "Z", 9, "")});
    std::vector<std::pair<std::string, std::int64_t>> vistos;
    db::percorrer_arquivos_do_catalogo("ps2", [&](std::string_view f, std::int64_t t) {
        vistos.emplace_back(std::string(f), t);
        return true;
    });
    std::vector<std::pair<std::string, std::int64_t>> todos;
    for (const auto& a : db::arquivos_do_catalogo("ps2")) todos.emplace_back(a.file, a.size);
    EXPECT_EQ(vistos, todos);
    EXPECT_EQ(vistos, (std::vector<std::pair<std::string, std::int64_t>>{{"a.iso", 1}, {"b.iso", 2}, {"c.iso", 3}}));
    int chamadas = 0;
    db::percorrer_arquivos_do_catalogo("ps2", [&](std::string_view f, std::int64_t) {
        ++chamadas;
        // a.iso answers true, b.iso answers false, and c.iso is not visited: two calls.
        return f != "b.iso";
    });
    EXPECT_EQ(chamadas, 2);
    chamadas = 0;
    db::percorrer_arquivos_do_catalogo("nes", [&](std::string_view, std::int64_t) { return ++chamadas > 0; });
    EXPECT_EQ(chamadas, 0);
}

TEST_F(Store, CarimboMudaComQualquerEscritaENuncaSoComLeituras) {
    const db::Carimbo antes = db::carimbo_atual();
    EXPECT_EQ(antes.arquivo, paths::DB_FILE.string());
    EXPECT_EQ(antes.conexao, db::conn());
    EXPECT_GE(antes.versao, 0);
    (void)db::consultar("SELECT COUNT(*) FROM games");
    (void)db::get_setting("nada");
    EXPECT_EQ(db::carimbo_atual(), antes);

    // This connection's own write: the change count moves.
    db::set_setting("a", 1);
    const db::Carimbo proprio = db::carimbo_atual();
    EXPECT_NE(proprio, antes);
    // SQLite's data_version does not move for commits made by the same connection, so the stamp
    // needs both numbers to notice every writer.
    EXPECT_EQ(proprio.versao, antes.versao);

    // Another connection's commit: data_version moves, this connection's count does not.
    std::thread([] { db::set_setting("b", 2); }).join();
    const db::Carimbo alheio = db::carimbo_atual();
    EXPECT_NE(alheio, proprio);
    EXPECT_EQ(alheio.mudancas, proprio.mudancas);
    // Taking the stamp is itself only a read: a foreign commit, once seen, does not change it
    // again.
    EXPECT_EQ(db::carimbo_atual(), alheio);
}
