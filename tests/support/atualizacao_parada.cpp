/*
 * Writes the folders of an interrupted emulator update, and checks them once it has been finished.
 * The file contents differ between the package and the player, so a check tells whose copy
 * survived. Both functions find the stash through guarda_de.
 */
#include "tests/support/atualizacao_parada.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/ambiente.hpp"

namespace tavix::teste {

namespace {

// For <emulators>/dolphin this is <emulators>/.download/dolphin.userdata.
fs::path guarda_de(const fs::path& pasta) {
    return pasta.parent_path() / ".download" / (pasta.filename().string() + ".userdata");
}

}  // namespace

void parar_atualizacao_antes_da_devolucao(const fs::path& pasta, const std::string& md5_da_marca) {
    // Dates the package's empty card an hour back, so it is older than the player's card in the
    // stash.
    const auto antes = fs::file_time_type::clock::now() - std::chrono::hours(1);
    escrever_arquivo(pasta / "dolphin.exe", "MZ novo");
    escrever_arquivo(pasta / "memcards" / "Mcd001.ps2", "cartao vazio");
    fs::last_write_time(pasta / "memcards" / "Mcd001.ps2", antes);
    // The player's other spelling of the memory cards' folder was already given back.
    escrever_arquivo(pasta / "Memcards" / "Mcd002.ps2", "meu outro cartao");
    const fs::path guarda = guarda_de(pasta);
    escrever_arquivo(guarda / "memcards" / "Mcd001.ps2", "meu cartao");
    escrever_arquivo(guarda / "saves" / "jogo.sav", "meu save");
    // The mark goes in last, after the contents it declares complete.
    escrever_arquivo(guarda / ".completo", md5_da_marca);
}

void conferir_atualizacao_concluida(const fs::path& pasta) {
    EXPECT_EQ(ler_arquivo(pasta / "dolphin.exe"), "MZ novo");
    EXPECT_EQ(ler_arquivo(pasta / "memcards" / "Mcd001.ps2"), "meu cartao");
    EXPECT_EQ(ler_arquivo(pasta / "Memcards" / "Mcd002.ps2"), "meu outro cartao");
    EXPECT_EQ(ler_arquivo(pasta / "saves" / "jogo.sav"), "meu save");
    EXPECT_FALSE(fs::exists(guarda_de(pasta)));
}

}  // namespace tavix::teste
