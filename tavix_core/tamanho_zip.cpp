/*
 * Finds the total unpacked size of a remote ZIP without downloading it whole, by reading its tail
 * and its central directory with HTTP range requests. The public function hands a range reader to
 * the calculation, which locates the end record in the tail, follows the ZIP64 records when the
 * 32-bit fields are full, and then adds up the sizes in the central directory headers. It takes at
 * most three range reads, and fewer when the tail already covers what is needed. The calculation
 * reaches the network only through the reader passed in, and a size that cannot be worked out ends
 * as an empty optional.
 */
#include "tavix_core/tamanho_zip.hpp"

#include <limits>

#include "tavix_core/http.hpp"

namespace tavix::tamanho_zip {

namespace {

constexpr std::size_t TAM_EOCD = 22;
constexpr std::size_t TAM_LOC64 = 20;
constexpr std::size_t TAM_EOCD64 = 56;
constexpr std::size_t TAM_ENTRADA = 46;
// Stands in for the entry count when the end record says 0, so that the walk stops on the data
// instead.
constexpr std::uint64_t SEM_LIMITE = std::uint64_t{1} << 62;

// The caller must have checked that pos + 1 is inside the view. The casts through unsigned char
// keep bytes from 0x80 up from being sign-extended into the high half.
std::uint16_t le16(std::string_view b, std::size_t pos) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[pos]) |
                                      (static_cast<unsigned char>(b[pos + 1]) << 8));
}

std::uint32_t le32(std::string_view b, std::size_t pos) {
    return static_cast<std::uint32_t>(le16(b, pos)) |
           (static_cast<std::uint32_t>(le16(b, pos + 2)) << 16);
}

std::uint64_t le64(std::string_view b, std::size_t pos) {
    return static_cast<std::uint64_t>(le32(b, pos)) |
           (static_cast<std::uint64_t>(le32(b, pos + 4)) << 32);
}

// Gives the bytes in file order, lowest first: 0x04030201 becomes 01 02 03 04.
std::string assinatura(std::uint32_t valor) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((valor >> (8 * i)) & 0xFF);
    return s;
}

// Last occurrence of the signature that starts before `antes`.
std::optional<std::size_t> ultima(std::string_view b, std::uint32_t sig, std::size_t antes) {
    // With 0, antes - 1 would wrap and rfind would search the whole view.
    if (antes == 0) return std::nullopt;
    const std::string s = assinatura(sig);
    const std::size_t pos = b.rfind(s, antes - 1);
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

std::uint64_t somar_saturado(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

// 64-bit size from the ZIP64 extended-information record (id 1) of an extra field.
std::uint64_t tamanho_zip64(std::string_view extra) {
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        const std::uint16_t id = le16(extra, pos);
        const std::uint16_t tam = le16(extra, pos + 2);
        if (id == 1 && pos + 4 + 8 <= extra.size()) return le64(extra, pos + 4);
        pos += 4 + static_cast<std::size_t>(tam);
    }
    return 0;
}

}  // namespace

Soma somar_entradas(std::string_view cd, std::uint64_t total) {
    Soma soma;
    std::size_t pos = 0;
    // The subtraction cannot wrap, because the loop leaves as soon as pos passes the end.
    while (cd.size() - pos >= TAM_ENTRADA && soma.cabecalhos < total) {
        if (le32(cd, pos) != ENTRADA) break;
        std::uint64_t tamanho = le32(cd, pos + 24);
        const std::size_t nome = le16(cd, pos + 28);
        const std::size_t extra = le16(cd, pos + 30);
        const std::size_t comentario = le16(cd, pos + 32);
        // A full 32-bit field means that the real size is in the extra field, which follows the
        // name.
        if (tamanho == 0xFFFFFFFFu) {
            const std::size_t ini = pos + TAM_ENTRADA + nome;
            const std::string_view campo =
                ini >= cd.size() ? std::string_view{} : cd.substr(ini, extra);
            tamanho = tamanho_zip64(campo);
        }
        soma.bytes = somar_saturado(soma.bytes, tamanho);
        ++soma.cabecalhos;
        // Headers vary in length: a 5-byte name with no extra field or comment puts the next one
        // 51 bytes on.
        pos += TAM_ENTRADA + nome + extra + comentario;
        if (pos > cd.size()) break;
    }
    return soma;
}

namespace detail {

std::optional<std::uint64_t> calcular(std::int64_t tamanho, const LerFaixa& ler) {
    if (tamanho < 100) return std::nullopt;
    const auto arquivo = static_cast<std::uint64_t>(tamanho);
    const std::int64_t n_cauda = std::min(EOCD_MAX, tamanho);
    const std::int64_t base_i = tamanho - n_cauda;
    // Both ends of a range are inclusive, hence the - 1 here and in the later reads.
    const std::string cauda = ler(base_i, tamanho - 1);
    const auto base = static_cast<std::uint64_t>(base_i);

    const auto eocd = ultima(cauda, EOCD, cauda.size());
    if (!eocd || cauda.size() - *eocd < TAM_EOCD) return std::nullopt;
    std::uint64_t entradas = le16(cauda, *eocd + 10);
    std::uint64_t tam_cd = le32(cauda, *eocd + 12);
    std::uint64_t off_cd = le32(cauda, *eocd + 16);

    if (entradas == 0xFFFF || tam_cd == 0xFFFFFFFFu || off_cd == 0xFFFFFFFFu) {
        const auto loc = ultima(cauda, LOC64, *eocd);
        if (!loc || cauda.size() - *loc < TAM_LOC64) return std::nullopt;
        const std::uint64_t off_reg = le64(cauda, *loc + 8);
        std::string registro;
        if (off_reg >= base && off_reg - base < cauda.size()) {
            registro = cauda.substr(static_cast<std::size_t>(off_reg - base));
        } else {
            if (off_reg >= arquivo) return std::nullopt;
            // For off_reg 1000 this asks for bytes 1000 to 1055, the 56 of the fixed part. The
            // check above keeps the sum from overflowing.
            const std::uint64_t fim = std::min(off_reg + TAM_EOCD64 - 1, arquivo - 1);
            registro = ler(static_cast<std::int64_t>(off_reg), static_cast<std::int64_t>(fim));
        }
        if (registro.size() < TAM_EOCD64 || le32(registro, 0) != EOCD64) return std::nullopt;
        entradas = le64(registro, 32);
        tam_cd = le64(registro, 40);
        off_cd = le64(registro, 48);
    }

    if (tam_cd == 0 || tam_cd > static_cast<std::uint64_t>(CD_MAX)) return std::nullopt;
    // Written as a subtraction because off_cd + tam_cd could wrap with 64-bit values taken from
    // the file.
    if (off_cd > arquivo || tam_cd > arquivo - off_cd) return std::nullopt;

    std::string cd;
    if (off_cd >= base) {
        cd = cauda.substr(static_cast<std::size_t>(off_cd - base), static_cast<std::size_t>(tam_cd));
    } else {
        cd = ler(static_cast<std::int64_t>(off_cd), static_cast<std::int64_t>(off_cd + tam_cd - 1));
    }

    const Soma soma = somar_entradas(cd, entradas == 0 ? SEM_LIMITE : entradas);
    // A sum of 0 counts as unknown, so an archive holding only empty files gives no size either.
    if (soma.cabecalhos == 0 || soma.bytes == 0) return std::nullopt;
    return soma.bytes;
}

std::string faixa(const std::string& url, std::int64_t primeiro, std::int64_t ultimo,
                  std::chrono::seconds timeout) {
    http::Pedido pedido;
    pedido.url = url;
    pedido.cabecalhos = {{"User-Agent", USER_AGENT}};
    pedido.range_inicio = static_cast<std::uint64_t>(primeiro);
    pedido.range_fim = static_cast<std::uint64_t>(ultimo);
    pedido.timeout = timeout;
    int status = 0;
    bool grande = false;
    std::string bytes;
    try {
        http::transmitir(
            pedido,
            [&](const http::Resposta& r) {
                status = r.status;
                // Refusing other statuses here avoids taking in the whole file from a server that
                // ignores the range.
                return status == 206;
            },
            [&](std::string_view bloco) {
                // Keep at most CD_MAX + 1 bytes: one more than allowed tells "too large".
                const auto resta = static_cast<std::size_t>(CD_MAX + 1) - bytes.size();
                bytes.append(bloco.substr(0, resta));
                if (bytes.size() > static_cast<std::size_t>(CD_MAX)) {
                    grande = true;
                    return false;
                }
                return true;
            });
    } catch (const http::ErroRede& e) {
        // An abort is expected when a callback above returned false; status and grande then tell
        // which one did. Other network failures go on to the caller.
        if (e.tipo() != http::Falha::Abortada) throw;
    }
    if (status != 206) throw ErroFaixa("servidor sem Range (" + std::to_string(status) + ")");
    if (grande) throw ErroFaixa("faixa grande demais");
    return bytes;
}

}  // namespace detail

std::optional<std::uint64_t> tamanho_descompactado(const std::string& url,
                                                   std::optional<std::int64_t> tamanho_arquivo) {
    if (!tamanho_arquivo) return std::nullopt;
    try {
        return detail::calcular(*tamanho_arquivo, [&](std::int64_t a, std::int64_t b) {
            return detail::faixa(url, a, b);
        });
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tavix::tamanho_zip
