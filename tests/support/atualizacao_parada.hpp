#pragma once
// An emulator update stopped by a kill after the new package took the emulator folder's
// place and while the user's data went back, as a program's start meets it: the package's
// defaults in the folder beside the player's "Memcards", already given back, and the user's
// saves and other memory cards' folder ("memcards", the same name in another spelling) in the
// complete (marked) stash of the work folder beside it.
#include <filesystem>
#include <string>

namespace tavix::teste {

// Leaves that state for the emulator folder `pasta` (e.g. <emulators>/dolphin); the mark holds
// `md5_da_marca`, the MD5 of the package the update put in place (none by default).
void parar_atualizacao_antes_da_devolucao(const std::filesystem::path& pasta, const std::string& md5_da_marca = "");
// Checks (gtest expectations) that the update was finished: the user's data is live in
// `pasta` over the package's defaults, and no stash is left.
void conferir_atualizacao_concluida(const std::filesystem::path& pasta);

}  // namespace tavix::teste
