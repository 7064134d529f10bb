#pragma once
// Import of a game the user already has (an archive, a disc image or the game file itself)
// into "roms/<system>", organised exactly as a downloaded game, and registered on the shelf
// when it matches a catalogue row. All work happens in an exclusive import area under the
// system's TEMP folder (owner file ".dono" from the start), which is always deleted at the end.
//
// Raises (from `importar`): NaoAchei when the source is missing; ImportacaoCancelada
// ("cancelado") on a cancel before the move into the console folder begins; JaExiste when
// the target is taken by a real game; the extractor's errors (ExtractionError and
// NotEnoughSpace, ErroZip) unchanged; ErroImportacao for a file-system failure.
// `achatar`, `limpar_repack`, `consoles_disponiveis` and `so_esqueleto` never raise.
//
// Threads: `importar` runs on the caller's background thread; the progress callback is
// called on that same thread (a screen posts it to its own loop). The cancel event is set
// from any thread and tested between 8 MiB blocks and between steps.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/erro.hpp"
#include "tavix_core/extractor.hpp"

namespace tavix::importar {

namespace fs = std::filesystem;

// An import area is a folder of the system's TEMP folder whose name starts with this
// prefix; the job sweep deletes the areas of dead importers.
inline constexpr const char* PREFIXO_AREA = "_importar-";
// The owner file inside an area: the owning process id as decimal text, its lock held by
// that process while it works in the area (jobs::marcar_dono).
inline constexpr const char* ARQUIVO_DONO = ".dono";
// The block copy moves this much between two cancel checks.
inline constexpr std::size_t BLOCO_DE_COPIA = 8u * 1024u * 1024u;

// Step progress: message text and fraction from 0 to 1.
using Progress = std::function<void(const std::string& mensagem, double fracao)>;

// A file-system failure while importing; the message names what failed.
class ErroImportacao : public Erro {
public:
    using Erro::Erro;
};

// "não achei {arquivo}": the source does not exist.
class NaoAchei : public ErroImportacao {
public:
    using ErroImportacao::ErroImportacao;
};

// "já existe em roms/{system}: {nome}": a real game already has the target's name.
class JaExiste : public ErroImportacao {
public:
    using ErroImportacao::ErroImportacao;
};

// The caller cancelled ("cancelado"). A kind of the extractor's cancel, so a caller that
// catches that one also catches this; never an ErroImportacao.
class ImportacaoCancelada : public extractor::ExtractionCancelled {
public:
    ImportacaoCancelada() = default;
};

struct OpcoesImportar {
    Progress progress;
    // Not owned; read while `importar` runs.
    const extractor::Evento* cancel = nullptr;
    // Password of a protected archive.
    std::optional<std::string> senha;
    // The game's name when it does not come from the file.
    std::optional<std::string> nome;
    // Move a plain source file (or a folder) into the import instead of copying it.
    bool mover = false;
    // Called with the final path just before the game is put into the console folder (after
    // the last cancel check); a caller records what is about to appear there, so a process
    // killed right after the move leaves a game it knows. What it raises ends the import.
    std::function<void(const fs::path& destino)> antes_de_colocar;
};

// Imports `arquivo` into the console folder of `sistema`; answers the final path there
// (a file or a folder). The source is never deleted, except a source moved in with `mover`.
fs::path importar(const std::string& sistema, const fs::path& arquivo, const OpcoesImportar& opcoes = {});

// Sorted names of the folders in the default ROM folder, without "sfc"; empty when it
// cannot be listed.
std::vector<std::string> consoles_disponiveis();

// Lifts wrapper folders of `dest_dir`, at most `max_niveis` levels; the levels lifted.
int achatar(const fs::path& dest_dir, int max_niveis = 3);

// Removes repack leftovers (redistributable folders, credit files) from the game's root,
// unless that would leave it empty; the names removed.
std::vector<std::string> limpar_repack(const fs::path& dest_dir);

// A new import area in the system's TEMP folder, already holding its owner file.
// Raises ErroImportacao when it cannot be made.
fs::path area_de_trabalho(const std::string& sistema, const std::string& prefixo = PREFIXO_AREA);

// True when a folder stands for a game that is not on the disk yet: every file below it is
// a fake ROM or a ".txt"/".nfo" file (an empty folder counts). The walk stops at the first
// other file. False for anything that is not a folder.
bool so_esqueleto(const fs::path& pasta);

namespace detail {

// Copies a file in blocks of BLOCO_DE_COPIA with a cancel check before each block;
// progress = inicio + fatia × share copied, with `mensagem`. Keeps times and permission
// bits. Raises ImportacaoCancelada (the partial copy removed) or ErroImportacao.
void copiar(const fs::path& origem, const fs::path& destino, const Progress& progress,
            const std::string& mensagem, double inicio, double fatia, const extractor::Evento* cancel);

}  // namespace detail

}  // namespace tavix::importar
