#pragma once
// The games open now, whatever road opened them: installed in the games folder, played from
// TEMP, or a members' game. `emulators::launch`, the one place where a game starts, records
// each play with a `Partida`: a lock file of its own in "<data>/partidas", with the game's
// name written in it, held by the launching process and handed to the game's watcher, so it
// stays held until the game's last process has ended, even when the runner is killed first.
// A game is open while its record's lock is held (trava.hpp): no process id is asked, so a
// kill never leaves a game open for ever; a record no one holds is deleted by whoever meets
// it. The games-folder move asks (`aberta`) before it starts and before it deletes anything.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavix_core/trava.hpp"

namespace tavix::partidas {

namespace fs = std::filesystem;

inline constexpr const char* PASTA = "partidas";
inline constexpr const char* SUFIXO = ".jogo";

// The record of one play, held from here. Never raises: a record that cannot be made (a data
// folder that takes no writes) is logged and the game plays unrecorded.
class Partida {
public:
    explicit Partida(const std::string& jogo);
    // The launching process lets its hold go; the watcher's copy keeps the game open.
    ~Partida();
    Partida(const Partida&) = delete;
    Partida& operator=(const Partida&) = delete;

    // The held record's descriptor, for the game's watcher to keep; -1 when not held.
    int descritor() const;

private:
    std::unique_ptr<trava::Trava> trava_;
};

// The name of a game open now (the first found); none when no game is open. Records no one
// holds are deleted on the way. Never raises.
std::optional<std::string> aberta();

// The name a game is known by, from the path its emulator receives: the game's entry in its
// console folder ("roms/snes/Jogo.sfc" and "roms/ps3/Jogo/PS3_GAME/USRDIR/EBOOT.BIN" are
// "Jogo"; a copy in TEMP likewise), else the file's own name without its extension.
std::string nome_do_jogo(const fs::path& rom);

}  // namespace tavix::partidas
