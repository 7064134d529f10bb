#pragma once
// How many bytes a remote ZIP file occupies once extracted, read from its central directory
// through HTTP range requests, without downloading the archive. Any failure gives none and
// the caller keeps its own estimate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavix_core/erro.hpp"

namespace tavix::tamanho_zip {

// Record signatures (little-endian on the wire).
inline constexpr std::uint32_t EOCD = 0x06054B50;
inline constexpr std::uint32_t EOCD64 = 0x06064B50;
inline constexpr std::uint32_t LOC64 = 0x07064B50;
inline constexpr std::uint32_t ENTRADA = 0x02014B50;

// Bytes read from the end of the file: the 22-byte end record plus the longest comment.
inline constexpr std::int64_t EOCD_MAX = 65557;
// Largest central directory, and largest range answer, accepted (24 MiB).
inline constexpr std::int64_t CD_MAX = 25165824;

inline constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TAVIX-Client/2.0";
inline constexpr std::chrono::seconds TIMEOUT_FAIXA{20};

// A range request that did not deliver the bytes asked for.
class ErroFaixa : public Erro {
public:
    using Erro::Erro;
};

struct Soma {
    std::uint64_t bytes = 0;      // sum of the uncompressed sizes (capped at the 64-bit maximum)
    std::uint64_t cabecalhos = 0;  // central-directory headers read
};

// Sums the uncompressed sizes of the headers in the bytes of a central directory, reading at
// most `total` headers. Stops at the first position that does not hold a header.
Soma somar_entradas(std::string_view cd, std::uint64_t total);

// Total uncompressed size of the ZIP file at `url`, whose size in bytes the caller learned
// from the server. Never fails: any network or format failure gives none.
std::optional<std::uint64_t> tamanho_descompactado(const std::string& url,
                                                   std::optional<std::int64_t> tamanho_arquivo);

namespace detail {

// Reads the bytes first..last (inclusive) of the file.
using LerFaixa = std::function<std::string(std::int64_t primeiro, std::int64_t ultimo)>;

// The sizing algorithm over any byte source: `ler` is called once for the tail, once for
// the central directory when it lies outside the tail, and once for a ZIP64 record that
// lies outside the tail. Exceptions of `ler` propagate.
std::optional<std::uint64_t> calcular(std::int64_t tamanho, const LerFaixa& ler);

// One GET of bytes first..last with "Range"; an answer other than 206 fails
// ("servidor sem Range (<status>)"), more than CD_MAX bytes fails ("faixa grande demais").
std::string faixa(const std::string& url, std::int64_t primeiro, std::int64_t ultimo,
                  std::chrono::seconds timeout = TIMEOUT_FAIXA);

}  // namespace detail

}  // namespace tavix::tamanho_zip
