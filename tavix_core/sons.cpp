/*
 * Decides whether a notification cue may sound now and plays it at the player's volume. `tocar`
 * drives the path: it loads the preferences, asks `deve_tocar`, checks for a system player, takes
 * the scaled WAV from the cache or reads and scales the asset, then hands over the bytes.
 * Preferences pass through `sobrepor`, whether stored or given, so the rest can rely on real
 * booleans and a volume of 0 to 100. The play times and the cache are shared between threads, each
 * under its own mutex, and the two locks are never held together.
 */
#include "tavix_core/sons.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::sons {

namespace {

std::mutex trava_tempos;
std::map<std::string, double> ultima_do_cue;
// On the clock of `agora`; 0.0 means that nothing has played yet.
double ultima_qualquer = 0.0;

std::mutex trava_cache;
// Keyed by cue and volume, so a volume change adds an entry and leaves the old one until
// `esquecer`.
std::map<std::pair<std::string, int>, std::string> cache;

// Truthiness of a stored switch (a boolean; a number other than 0; a non-empty text...).
bool verdadeiro(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // Only the empty text is false: "0" and "false" count as on.
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

std::uint32_t u32(std::string_view s, std::size_t i) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // higher ones. The caller must make sure that `i + 3` is inside the text.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 3])) << 24;
}

std::uint16_t u16(std::string_view s, std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[i]) | static_cast<unsigned char>(s[i + 1]) << 8);
}

void por_u32(std::string& s, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

void por_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}

nlohmann::ordered_json padrao() {
    nlohmann::ordered_json p;
    p[LIGADO] = true;
    p[VOLUME] = VOLUME_PADRAO;
    p[CHAT] = true;
    p[SALA] = true;
    p[CONVITES] = true;
    return p;
}

// The five keys of `base` overlaid with those of `por_cima`, normalised.
nlohmann::ordered_json sobrepor(nlohmann::ordered_json base, const nlohmann::json& por_cima) {
    if (por_cima.is_object()) {
        for (const char* k : {LIGADO, VOLUME, CHAT, SALA, CONVITES}) {
            auto it = por_cima.find(k);
            if (it != por_cima.end()) base[k] = *it;
        }
    }
    // Runs after the overlay, so stored and default values alike end up typed, and the `get<bool>`
    // and `get<int>` calls elsewhere cannot throw. For example, {"volume": 150, "chat": 0} gives
    // volume 100 and chat false.
    for (const char* k : {LIGADO, CHAT, SALA, CONVITES}) base[k] = verdadeiro(base[k]);
    base[VOLUME] = detail::volume_de(base[VOLUME]);
    return base;
}

std::optional<std::string> ler_arquivo(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return s;
}

}  // namespace

double agora() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

nlohmann::ordered_json preferencias() {
    nlohmann::json guardado;
    try {
        guardado = db::get_setting(CHAVE);
    } catch (...) {
        // Null is not an object, so `sobrepor` then returns the plain defaults.
        guardado = nullptr;
    }
    return sobrepor(padrao(), guardado);
}

nlohmann::ordered_json salvar_preferencias(const nlohmann::json& mudancas) {
    nlohmann::ordered_json novo = sobrepor(preferencias(), mudancas);
    db::set_setting(CHAVE, novo);
    return novo;
}

std::optional<std::string> categoria(std::string_view cue) {
    if (cue == "entrou" || cue == "pronto") return std::string(SALA);
    if (cue == "chat") return std::string(CHAT);
    if (cue == "convite") return std::string(CONVITES);
    // A cue without a category is still subject to the main switch, the volume and the rate
    // limits.
    return std::nullopt;
}

bool deve_tocar(const std::string& cue, const std::optional<nlohmann::json>& prefs, std::optional<double> quando) {
    const nlohmann::ordered_json p = prefs ? sobrepor(padrao(), *prefs) : preferencias();
    if (!p[LIGADO].get<bool>() || p[VOLUME].get<int>() <= 0) return false;
    if (auto cat = categoria(cue); cat && !p[*cat].get<bool>()) return false;
    const double t = quando ? *quando : agora();
    // Held from the check to the recording, so two threads cannot both pass for the same burst.
    std::lock_guard<std::mutex> g(trava_tempos);
    // With "chat" played at 10.0, "entrou" at 10.2 is refused (under 0.3 s since any cue),
    // "entrou" at 10.4 passes, and "chat" at 11.0 is refused (under 1.5 s since itself). A refusal
    // records nothing, so a steady stream of events does not extend the wait.
    if (auto it = ultima_do_cue.find(cue); it != ultima_do_cue.end() && t - it->second < INTERVALO_MESMO) return false;
    if (t - ultima_qualquer < INTERVALO_QUALQUER) return false;
    ultima_do_cue[cue] = t;
    ultima_qualquer = t;
    return true;
}

bool tocar(const std::string& cue, bool forcar) {
    try {
        const auto p = preferencias();
        if (!forcar && !deve_tocar(cue, nlohmann::json(p))) return false;
        if (!plataforma::pode_tocar_wav()) return false;
        const int volume = p[VOLUME].get<int>();
        std::string bytes;
        {
            // Held only for the lookup and the copy. Reading and scaling happen unlocked, so two
            // threads may prepare the same cue at once, and the later one simply stores its result
            // over the other.
            std::lock_guard<std::mutex> g(trava_cache);
            if (auto it = cache.find({cue, volume}); it != cache.end()) bytes = it->second;
        }
        // Empty means not cached: a result of `escalar` has at least its 44-byte header. Failures
        // are not cached, so a missing file is looked for again on the next call.
        if (bytes.empty()) {
            const auto arquivo = paths::juntar_seguro(paths::ASSETS_DIR / PASTA, cue + ".wav");
            const auto original = ler_arquivo(arquivo);
            if (!original) return false;
            auto escalado = detail::escalar(*original, volume);
            if (!escalado) return false;
            bytes = std::move(*escalado);
            std::lock_guard<std::mutex> g(trava_cache);
            cache[{cue, volume}] = bytes;
        }
        plataforma::tocar_wav(bytes);
        return true;
    } catch (...) {
        return false;
    }
}

namespace detail {

int volume_de(const nlohmann::json& v) {
    double d;
    if (v.is_boolean()) {
        d = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_integer() || v.is_number_unsigned()) {
        // Unsigned values are compared before any narrowing; read as a signed 64-bit number, a
        // huge one could turn negative and give 0 instead of 100.
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 100 ? 100 : static_cast<int>(v.get<std::uint64_t>());
        const auto i = v.get<std::int64_t>();
        return i < 0 ? 0 : i > 100 ? 100 : static_cast<int>(i);
    } else if (v.is_number_float()) {
        d = v.get<double>();
        if (!std::isfinite(d)) return VOLUME_PADRAO;
    } else if (v.is_string()) {
        const std::string s = texto::aparar_ascii(v.get<std::string>());
        std::size_t i = 0;
        bool negativo = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativo = s[i++] == '-';
        // Reached with an empty text or a lone sign.
        if (i == s.size()) return VOLUME_PADRAO;
        d = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return VOLUME_PADRAO;
            // The cap keeps a very long run of digits finite, and the result is clamped to 100
            // anyway. A text such as "12.5" gives the default because of its point, while the
            // number 12.5 is truncated to 12.
            d = std::min(d * 10 + (s[i] - '0'), 1e9);
        }
        if (negativo) d = -d;
    } else {
        return VOLUME_PADRAO;
    }
    d = std::trunc(d);
    return d < 0 ? 0 : d > 100 ? 100 : static_cast<int>(d);
}

std::optional<std::string> escalar(std::string_view wav, int volume) {
    if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return std::nullopt;
    std::optional<std::string_view> fmt, dados;
    for (std::size_t i = 12; i + 8 <= wav.size();) {
        const std::string_view id = wav.substr(i, 4);
        const std::uint64_t n = u32(wav, i + 4);
        const std::size_t inicio = i + 8;
        // A chunk that claims more bytes than the file has is cut to what is there.
        const std::size_t tam = static_cast<std::size_t>(std::min<std::uint64_t>(n, wav.size() - inicio));
        if (id == "fmt ") fmt = wav.substr(inicio, tam);
        if (id == "data") {
            dados = wav.substr(inicio, tam);
            break;
        }
        // RIFF chunks are padded to an even length, so a 5-byte chunk advances by 6. The minimum
        // keeps `i` within the file, and the 64-bit `n` cannot wrap when the pad is added.
        i = inicio + static_cast<std::size_t>(std::min<std::uint64_t>(n + (n & 1), wav.size() - inicio));
    }
    if (!fmt || !dados || fmt->size() < 16) return std::nullopt;
    const std::uint16_t formato = u16(*fmt, 0);
    const std::uint16_t canais = u16(*fmt, 2);
    const std::uint32_t taxa = u32(*fmt, 4);
    const std::uint16_t bits = u16(*fmt, 14);
    if (formato != 1 && formato != 0xFFFE) return std::nullopt;
    // Rounds bits up to whole bytes: 9 to 16 bits pass as 2 bytes, while 8 and 24 are refused.
    if (canais == 0 || (bits + 7) / 8 != 2) return std::nullopt;
    const std::uint64_t quadro = 2u * std::uint64_t{canais};
    // Drops an incomplete last frame: in stereo (4 bytes a frame), 1003 data bytes become 1000.
    const std::uint64_t n = dados->size() / quadro * quadro;
    // The rewritten header must hold these values: a block align, byte rate or RIFF size that
    // would wrap describes another file, so the cue is not played at all.
    if (quadro > std::numeric_limits<std::uint16_t>::max() ||
        std::uint64_t{taxa} * quadro > std::numeric_limits<std::uint32_t>::max() ||
        36 + n > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // At volume 60 the factor is 0.36, so a sample of 10000 becomes 3600 and one of -1001 becomes
    // -360.
    const double f = (volume / 100.0) * (volume / 100.0);

    std::string r;
    r.reserve(static_cast<std::size_t>(44 + n));
    r += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 of header less 8, plus the samples. Other
    // chunks of the source are not copied.
    por_u32(r, static_cast<std::uint32_t>(36 + n));
    r += "WAVEfmt ";
    por_u32(r, 16);
    por_u16(r, 1);
    por_u16(r, canais);
    por_u32(r, taxa);
    por_u32(r, static_cast<std::uint32_t>(taxa * quadro));
    por_u16(r, static_cast<std::uint16_t>(quadro));
    por_u16(r, 16);
    r += "data";
    por_u32(r, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); i += 2) {
        const auto s = static_cast<std::int16_t>(u16(*dados, i));
        const double v = std::trunc(static_cast<double>(s) * f);
        const auto e = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
        por_u16(r, static_cast<std::uint16_t>(e));
    }
    return r;
}

void esquecer() {
    {
        std::lock_guard<std::mutex> g(trava_tempos);
        ultima_do_cue.clear();
        ultima_qualquer = 0.0;
    }
    std::lock_guard<std::mutex> g(trava_cache);
    cache.clear();
}

}  // namespace detail

}  // namespace tavix::sons
