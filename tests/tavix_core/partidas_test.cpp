// The record of a game open: held while any process keeps its file open (the game's watcher
// keeps it after the launching process lets go), named by the game, and gone once the last
// holder ends, whatever killed it.
#include "tavix_core/partidas.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

class Partidas : public teste::InstalacaoTemporaria {};

std::size_t registros() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(paths::DATA_DIR / partidas::PASTA, ec), fim; !ec && it != fim; it.increment(ec)) ++n;
    return n;
}

}  // namespace

TEST_F(Partidas, AbertaEnquantoOVigiaSeguraEApagadaDepois) {
    EXPECT_FALSE(partidas::aberta().has_value());
    pid_t vigia = -1;
    {
        partidas::Partida jogo("Super Jogo");
        ASSERT_GE(jogo.descritor(), 0);
        EXPECT_EQ(partidas::aberta(), "Super Jogo");
        // The watcher: a process with a copy of the record's descriptor, killed later.
        vigia = ::fork();
        ASSERT_GE(vigia, 0);
        if (vigia == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    // The launching process let go: the watcher keeps the game open.
    EXPECT_EQ(partidas::aberta(), "Super Jogo");
    EXPECT_EQ(registros(), 1u);
    ::kill(vigia, SIGKILL);
    ::waitpid(vigia, nullptr, 0);
    EXPECT_FALSE(partidas::aberta().has_value());
    EXPECT_EQ(registros(), 0u);
}

TEST_F(Partidas, NomeDoJogoPelaEntradaNaPastaDoConsole) {
    const fs::path roms = paths::roms_dir();
    EXPECT_EQ(partidas::nome_do_jogo(roms / "snes" / "Jogo.sfc"), "Jogo");
    EXPECT_EQ(partidas::nome_do_jogo(roms / "ps3" / "Jogo PS3" / "PS3_GAME" / "USRDIR" / "EBOOT.BIN"), "Jogo PS3");
    EXPECT_EQ(partidas::nome_do_jogo(roms / "psx" / "TEMP" / "Baixado.chd"), "Baixado");
    EXPECT_EQ(partidas::nome_do_jogo("/outro/lugar/Solto.iso"), "Solto");
}
