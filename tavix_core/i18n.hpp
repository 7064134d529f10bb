#pragma once
// Texts the two programs show, each in Brazilian Portuguese, English and Spanish, the one
// language of the process (stored in the settings under "language"), and numbers, sizes and
// dates written the way that language writes them.
//
//   i18n::t("download.extracting", {{"pct", 42}})   // "Extraindo... 42%" in Portuguese
//   i18n::t("download.extracting")                  // "Extraindo... {pct}%": no values given
//
// The current language is one process-wide value: "pt" until load_language_from_db() or
// set_language() changes it. It is written at start-up and by the settings page, and read
// from any thread without a lock.
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavix::i18n {

inline constexpr std::array<const char*, 3> LANGUAGES = {"pt", "en", "es"};
inline constexpr const char* DEFAULT_LANGUAGE = "pt";

struct Frase;

// A named value for a placeholder, in its ordinary text form: text as it stands, whole
// numbers in decimal, other numbers in their shortest round-trip form ("1.5"), never
// following the user's locale. A value made from a Frase (a cause, a nested sentence) has
// both of its forms: the Portuguese one fills the Portuguese text, the other the rest.
class Valor {
public:
    Valor() = default;
    Valor(std::string texto) : texto_(std::move(texto)) {}
    Valor(const char* texto) : texto_(texto ? texto : "") {}
    Valor(std::string_view texto) : texto_(texto) {}
    template <typename N,
              std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool> &&
                                   !std::is_same_v<N, char>,
                               int> = 0>
    Valor(N numero)
        : texto_(std::is_signed_v<N> ? de_inteiro(static_cast<long long>(numero))
                                     : de_natural(static_cast<unsigned long long>(numero))) {}
    template <typename N, std::enable_if_t<std::is_floating_point_v<N>, int> = 0>
    Valor(N numero) : texto_(de_real(static_cast<double>(numero))) {}
    Valor(bool) = delete;
    Valor(const Frase& frase);

    const std::string& texto() const noexcept { return texto_; }
    // The form that fills a Portuguese text, or a text of the other languages.
    const std::string& texto(bool em_portugues) const noexcept {
        return em_portugues || !na_lingua_ ? texto_ : *na_lingua_;
    }

private:
    static std::string de_inteiro(long long n);
    static std::string de_natural(unsigned long long n);
    static std::string de_real(double n);
    std::string texto_;
    std::optional<std::string> na_lingua_;
};

// Named values for a text's placeholders ("{name}").
using Valores = std::map<std::string, Valor>;

// The text of `chave` in the current language (Portuguese when that is empty, the key when
// both are). No values: the text as it stands, placeholders included. With values: every
// "{name}" filled (values are never scanned again), "{{" and "}}" give literal braces,
// values no placeholder uses are ignored; a placeholder without a value (or a malformed
// brace) gives the whole text unfilled. A key that is not in the table: the key itself.
std::string t(const std::string& chave, const Valores& valores = {});

// A text of the table in two forms: Portuguese (`pt`, for logs and the core's failures) and the
// current language (`na_lingua`, for the screen). Joined with + (plain text is added to both).
struct Frase {
    std::string pt;
    std::string na_lingua;
    bool operator==(const Frase&) const = default;
};
Frase frase(const std::string& chave, const Valores& valores = {});
// With values that differ between the two forms (a size, a nested text).
Frase frase(const std::string& chave, const Valores& valores_pt, const Valores& valores_na_lingua);
Frase operator+(Frase a, const Frase& b);
Frase operator+(Frase a, std::string_view texto);
Frase operator+(std::string_view texto, Frase a);

// Numbers, sizes and dates in the current language. Portuguese and Spanish group thousands
// with "." and write decimals with ","; English the other way round.
//   numero(1500)              "1.500" / "1,500" / "1.500"
//   decimal(1.5, 1)           "1,5" / "1.5" / "1,5"        (rounded half to even)
//   tamanho(1610612736)       "1,5 GB" / "1.5 GB" / "1,5 GB"  (steps of 1024: B, KB, MB, GB,
//                             TB, PB; whole B and KB, one decimal below 100 of the larger units)
//   data_curta(2026, 12, 16)  "16 dez." / "Dec 16" / "16 dic."
//   data_hora(2026, 12, 16, 14, 5)  "16/12/2026 às 14:05" / "Dec 16, 2026 at 14:05" /
//                                   "16/12/2026 a las 14:05"
// A month outside 1..12 gives the date in digits alone. Nothing here raises.
std::string numero(long long n);
std::string decimal(double valor, int casas);
std::string tamanho(double bytes);
std::string data_curta(int ano, int mes, int dia);
// The same in both forms of a Frase: Portuguese (logs) and the current language (the screen).
// A Frase fills a placeholder in the form of the text it goes into.
Frase numero_frase(long long n);
Frase tamanho_frase(double bytes);
// A text that carries a count: the row `chave` + "_um" when `n` is exactly 1 and the table has
// it, else the row `chave`; "{n}" is `n` written as numero() writes it, unless `valores`
// names it. In every language the singular is for one alone ("0 jogos", "0 games").
//   contagem("sync.games_count", 1)     "1 jogo" / "1 game" / "1 juego"
//   contagem("sync.games_count", 1500)  "1.500 jogos" / "1,500 games" / "1.500 juegos"
std::string contagem(const std::string& chave, long long n, Valores valores = {});
Frase frase_contagem(const std::string& chave, long long n, Valores valores = {});
std::string data_hora(int ano, int mes, int dia, int hora, int minuto);

// ("pt", "en", "es"), in that order.
std::array<std::string, 3> available_languages();
// "Português", "English", "Español"; any other code is shown as the code itself.
std::string language_label(const std::string& codigo);
std::string get_language();
// Makes `codigo` current when it is exactly "pt", "en" or "es"; anything else is ignored.
void set_language(const std::string& codigo);
// Applies the stored language (absent: "pt"); a store that cannot be read gives "pt".
// Returns the current code. Called once at the start of each program.
std::string load_language_from_db();
// The language of the system's locale: the first of LC_ALL, LC_MESSAGES and LANG that is set
// and not empty, "pt", "en" or "es" by its first two letters (any case); Portuguese for any
// other ("C", "POSIX", "fr_FR") and when none is set. What a program shows before a language
// is stored (the install wizard).
std::string lingua_do_sistema();
// The stored language applied, as load_language_from_db(); with none stored, the system's
// (lingua_do_sistema) is applied and stored as the setting's first value, as the player's
// choice would be. A store that cannot be read or written changes nothing stored. Returns the
// current code.
std::string carregar_ou_gravar_lingua();
// Applies `codigo`, then stores it unchanged under "language"; a failure to store is
// swallowed (the change then holds for this process only).
void persist_language(const std::string& codigo);

namespace detail {

// lingua_do_sistema() from the three variables' values (null when unset).
std::string lingua_do_locale(const char* lc_all, const char* lc_messages, const char* lang);

// Fills the placeholders of `texto` into `saida` (with the values' Portuguese forms, or their
// forms in the other language); false when one has no value or a brace is malformed (then
// `saida` holds a partial result).
bool preencher(std::string_view texto, const Valores& valores, std::string& saida, bool em_portugues = true);

}  // namespace detail

namespace detail {

struct Linha {
    const char* pt;
    const char* en;
    const char* es;
};

// A row as the source holds it.
struct Entrada {
    std::string_view chave;
    Linha linha;
};

// The rows in source order, repeats included (an index keeps only the first of a repeated
// key, so a test looks for repeats here).
std::span<const Entrada> linhas();
std::span<const Entrada> linhas_launcher();

// The index of `linhas` by key: the first row of a key holds. Built once, on first use.
std::map<std::string_view, Linha> indexar(std::span<const Entrada> linhas);

// The constant text table: key -> the three texts.
const std::map<std::string_view, Linha>& tabela();
// The launcher's own texts (its pages, dialogs, toasts and hints): the same form, no key in
// common with tabela(); t() looks in both.
const std::map<std::string_view, Linha>& tabela_launcher();

}  // namespace detail

}  // namespace tavix::i18n
