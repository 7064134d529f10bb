#pragma once
// A temporary install with a fake home (HOME) and a folder of chosen programs first on PATH,
// for tests that look for emulators, Flatpaks and tools the way the core does.
#include <filesystem>
#include <string>

#include "tests/support/ambiente.hpp"

namespace tavix::teste {

class InstalacaoComCasa : public InstalacaoTemporaria {
protected:
    void SetUp() override;
    fs::path home() const { return casa_.caminho() / "home"; }
    fs::path bin() const { return casa_.caminho() / "bin"; }
    fs::path base() const { return casa_.caminho(); }
    // Folders searched after bin(); none by default, so only the chosen programs are found.
    virtual std::string path_depois() const { return ""; }
    // Writes an executable shell script.
    static void script(const fs::path& p, const std::string& corpo);

private:
    PastaTemporaria casa_{"tavix-casa"};
};

}  // namespace tavix::teste
