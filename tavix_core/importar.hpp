#pragma once
// Import of a game the user already has: the work areas it makes in a system's TEMP folder.
namespace tavix::importar {

// An import area is a folder of the system's TEMP folder whose name starts with this
// prefix; the job sweep deletes the areas of dead importers.
inline constexpr const char* PREFIXO_AREA = "_importar-";
// The owner file inside an area: the owning process id as decimal text.
inline constexpr const char* ARQUIVO_DONO = ".dono";

}  // namespace tavix::importar
