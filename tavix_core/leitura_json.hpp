#pragma once
// The one way JSON from outside (server replies, files in the data folder, settings) is
// read. Nesting is capped before anything is built: a reply of 100,000 "[" is refused in
// one linear pass instead of costing a recursion per level when it is copied or dumped
// later. What a refused text means (an error, an empty map, the defaults) stays with each
// caller. Pure; any thread; nothing here raises.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavix::leitura_json {

// Far deeper than any reply or file of this system nests.
inline constexpr int PROFUNDIDADE_MAXIMA = 64;

// False when an array or object of the text opens more than `maximo` levels deep
// (brackets inside strings do not count). Says nothing about whether the text is JSON.
bool profundidade_aceita(std::string_view texto, int maximo = PROFUNDIDADE_MAXIMA);

// The parsed value; none when the text is not JSON or nests deeper than the cap.
std::optional<nlohmann::json> ler(std::string_view texto);
std::optional<nlohmann::ordered_json> ler_ordenado(std::string_view texto);

// The same, saying in `motivo` (Portuguese, for a log line) why a text was refused: nested
// past the cap, or the parser's own account (bad syntax, a number no double holds such as
// 1e400). `motivo` is left alone when the text is read.
std::optional<nlohmann::json> ler(std::string_view texto, std::string& motivo);
std::optional<nlohmann::ordered_json> ler_ordenado(std::string_view texto, std::string& motivo);

// The same for a whole file; none also when it is absent or cannot be read.
std::optional<nlohmann::json> ler_arquivo(const std::filesystem::path& arquivo);
std::optional<nlohmann::ordered_json> ler_arquivo_ordenado(const std::filesystem::path& arquivo);

}  // namespace tavix::leitura_json
