#pragma once
// A sandbox for the Linux install scripts: a temporary folder with a home (HOME, XDG config and
// data inside it), a folder of recording fakes first on PATH (flatpak, steamos-add-to-steam,
// terminals, and a sudo that must never run) and a program folder holding the project's real
// "instalar.sh" and "AppRun" beside stand-ins for the two executables.
//
// Every stand-in records its call under registros(): "<nome>.argv" (one argument a line),
// "<nome>.cwd", "<nome>.env" (`env` output) and, last, "<nome>.pid". A stand-in program then
// sleeps TAVIX_TESTE_DORMIR seconds (0 when unset) as the same process, so a test can look at it
// in /proc. Fakes on PATH append one line per call to "<nome>.chamadas" (arguments joined by
// tabs).
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::teste {

// The project's scripts.
std::filesystem::path script_instalar();
std::filesystem::path script_apprun();

class CaixaDeInstalacao {
public:
    CaixaDeInstalacao();
    const fs::path& base() const { return pasta_.caminho(); }
    fs::path home() const { return base() / "home"; }
    fs::path conf() const { return home() / ".config"; }
    fs::path dados() const { return home() / ".local" / "share"; }
    fs::path falsos() const { return base() / "falsos"; }
    fs::path registros() const { return base() / "registros"; }
    fs::path programa() const { return base() / "programa"; }
    // PATH with the fakes first.
    std::string path() const;
    // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, PATH, LANG and TAVIX_NO_TERMINAL=1.
    paths::Ambiente ambiente() const;

    // Writes a recording stand-in program at `p` that records as `nome`.
    void programa_falso(const fs::path& p, const std::string& nome) const;
    // Calls recorded by a fake on PATH, one vector of arguments per call.
    std::vector<std::vector<std::string>> chamadas(const std::string& nome) const;
    // What a stand-in recorded; none until it ran.
    std::optional<std::vector<std::string>> argv(const std::string& nome) const;
    std::map<std::string, std::string> env(const std::string& nome) const;
    std::string cwd(const std::string& nome) const;
    std::optional<int> pid(const std::string& nome) const;

    // Every path below base() (links not followed), relative to it.
    std::set<std::string> listagem() const;

private:
    PastaTemporaria pasta_{"tavix-caixa"};
};

}  // namespace tavix::teste
