/*
 * Looks up interface texts by key for one process-wide current language, fills their placeholders,
 * and formats numbers, sizes and dates in that language's style. Each lookup reads the atomic
 * index `atual`, takes the row from the main table or else the launcher table, and passes it
 * through detail::preencher when there are values. A Frase carries the Portuguese text and the
 * current-language text side by side. The language is set in memory by set_language, while the
 * load and persist functions tie it to the "language" setting in the database.
 */
#include "tavix_core/i18n.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tavix_core/db.hpp"

namespace tavix::i18n {

namespace {

// Index into LANGUAGES of the current language.
std::atomic<int> atual{0};


// The index is a position in LANGUAGES, so these cases must follow that array's order; other code
// here likewise takes 0 as Portuguese and 1 as English.
const char* texto_na_lingua(const detail::Linha& l, int indice) {
    switch (indice) {
        case 1:
            return l.en;
        case 2:
            return l.es;
        default:
            return l.pt;
    }
}

}  // namespace

std::string Valor::de_inteiro(long long n) {
    char b[32];
    auto [fim, ec] = std::to_chars(b, b + sizeof b, n);
    (void)ec;
    // to_chars writes no terminator, so the string is built from the range up to `fim`. The 32
    // bytes are ample for a 64-bit value, whose longest form has 20 characters.
    return std::string(b, fim);
}

std::string Valor::de_natural(unsigned long long n) {
    char b[32];
    auto [fim, ec] = std::to_chars(b, b + sizeof b, n);
    (void)ec;
    return std::string(b, fim);
}

// Without a precision, to_chars gives the shortest text that reads back as the same double. The
// search below spares texts that have a point, an exponent, "inf" or "nan": 2.0 is written "2" and
// becomes "2.0", while 1e+30 stays as it is.
std::string Valor::de_real(double n) {
    char b[64];
    auto [fim, ec] = std::to_chars(b, b + sizeof b, n);
    (void)ec;
    std::string s(b, fim);
    // A whole value still reads as a real number ("2.0"), as its ordinary text form does.
    if (s.find_first_of(".eina") == std::string::npos) s += ".0";
    return s;
}

namespace detail {

// On a duplicate key the first row wins, since emplace does not overwrite. The map's keys are
// views, so the key texts must outlive it.
std::map<std::string_view, Linha> indexar(std::span<const Entrada> linhas) {
    std::map<std::string_view, Linha> r;
    for (const Entrada& e : linhas) r.emplace(e.chave, e.linha);
    return r;
}

// Replaces each {name} by its value, with "{{" and "}}" standing for literal braces. "{{{n}}}"
// with n = 5 gives "{5}": the first pair yields "{", then {n} yields "5", then the last pair
// yields "}". On false `saida` may hold a partial text and must be discarded.
bool preencher(std::string_view texto, const Valores& valores, std::string& saida, bool em_portugues) {
    saida.clear();
    saida.reserve(texto.size() + 16);
    for (std::size_t i = 0; i < texto.size();) {
        const char c = texto[i];
        if (c == '{') {
            if (i + 1 < texto.size() && texto[i + 1] == '{') {
                saida += '{';
                i += 2;
                continue;
            }
            const auto fim = texto.find('}', i + 1);
            if (fim == std::string_view::npos) return false;
            const std::string nome(texto.substr(i + 1, fim - i - 1));
            // An opening brace inside a name, as in "{a{n}", means the first brace was never
            // closed, so the text is rejected as malformed.
            if (nome.find('{') != std::string::npos) return false;
            const auto it = valores.find(nome);
            if (it == valores.end()) return false;
            saida += it->second.texto(em_portugues);  // copied as it stands, never scanned again
            i = fim + 1;
        } else if (c == '}') {
            if (i + 1 < texto.size() && texto[i + 1] == '}') {
                saida += '}';
                i += 2;
                continue;
            }
            return false;  // a lone closing brace
        } else {
            saida += c;
            ++i;
        }
    }
    return true;
}

}  // namespace detail

namespace {

// Falls back step by step: a key in neither table returns the key itself, a missing translation
// uses the Portuguese text, and an empty Portuguese text again gives the key. With no values, or
// when filling fails, the stored text is returned with its placeholders unfilled.
std::string t_em(int lingua, const std::string& chave, const Valores& valores) {
    const auto& tabela = detail::tabela();
    auto it = tabela.find(chave);
    if (it == tabela.end()) {
        const auto& launcher = detail::tabela_launcher();
        it = launcher.find(chave);
        if (it == launcher.end()) return chave;
    }
    const char* texto = texto_na_lingua(it->second, lingua);
    if (!texto || !*texto) texto = it->second.pt;
    if (!texto || !*texto) return chave;
    if (valores.empty()) return texto;
    std::string saida;
    return detail::preencher(texto, valores, saida, lingua == 0) ? saida : std::string(texto);
}

}  // namespace

// Keeps both texts of the phrase, so a phrase nested in another as a value appears in Portuguese
// in the Portuguese half and translated in the other.
Valor::Valor(const Frase& frase) : texto_(frase.pt), na_lingua_(frase.na_lingua) {}

std::string t(const std::string& chave, const Valores& valores) {
    return t_em(atual.load(std::memory_order_relaxed), chave, valores);
}

Frase frase(const std::string& chave, const Valores& valores) {
    // The language is read once, so the test and the lookup below agree even if another thread
    // changes it meanwhile.
    const int lingua = atual.load(std::memory_order_relaxed);
    std::string pt = t_em(0, chave, valores);
    std::string na_lingua = lingua == 0 ? pt : t_em(lingua, chave, valores);
    return {std::move(pt), std::move(na_lingua)};
}

// For values whose text differs by language. When the current language is Portuguese, `valores_pt`
// fills both halves, which therefore come out equal.
Frase frase(const std::string& chave, const Valores& valores_pt, const Valores& valores_na_lingua) {
    const int lingua = atual.load(std::memory_order_relaxed);
    return {t_em(0, chave, valores_pt), t_em(lingua, chave, lingua == 0 ? valores_pt : valores_na_lingua)};
}

Frase operator+(Frase a, const Frase& b) {
    a.pt += b.pt;
    a.na_lingua += b.na_lingua;
    return a;
}

// Text with no translation goes into both halves, which keeps them parallel.
Frase operator+(Frase a, std::string_view texto) {
    a.pt += texto;
    a.na_lingua += texto;
    return a;
}

Frase operator+(std::string_view texto, Frase a) {
    a.pt.insert(0, texto);
    a.na_lingua.insert(0, texto);
    return a;
}

namespace {

// Thousands grouped with `grupo` into a text of plain digits (an optional leading '-').
std::string agrupar(std::string digitos, char grupo) {
    const std::size_t ini = !digitos.empty() && digitos[0] == '-' ? 1 : 0;
    // Works from the right so that earlier insertions don't shift the later positions. "-1234567"
    // gets a separator at 5 and then at 2, giving "-1.234.567"; "-123" gets none, because position
    // 1 is not past the sign. The index is signed because short texts start below zero.
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(digitos.size()) - 3; i > static_cast<std::ptrdiff_t>(ini); i -= 3)
        digitos.insert(static_cast<std::size_t>(i), 1, grupo);
    return digitos;
}

int lingua_atual() { return atual.load(std::memory_order_relaxed); }

std::string numero_em(int lingua, long long n) {
    char b[32];
    auto [fim, ec] = std::to_chars(b, b + sizeof b, n);
    (void)ec;
    return agrupar(std::string(b, fim), lingua == 1 ? ',' : '.');
}

// Rounds first, then splits the plain text at its point to group the whole part and swap the
// decimal mark: 1234.56 with one place gives "1,234.6" in English and "1.234,6" otherwise. A value
// that is not finite gives a dash, and `casas` is held to 0 to 6.
std::string decimal_em(int lingua, double valor, int casas) {
    if (!std::isfinite(valor)) return "—";
    casas = std::clamp(casas, 0, 6);
    const double escala = std::pow(10.0, casas);
    double arredondado = std::nearbyint(valor * escala) / escala;
    // Negative zero compares equal to 0, so -0.04 with one place is written as zero without a
    // sign.
    if (arredondado == 0) arredondado = 0;  // never "-0"
    // Fixed notation can be long: the largest double has 309 whole digits, to which a sign, a
    // point and up to 6 decimals are added.
    char b[400];
    auto [fim, ec] = std::to_chars(b, b + sizeof b, arredondado, std::chars_format::fixed, casas);
    if (ec != std::errc()) return "—";
    const std::string s(b, fim);
    const auto ponto = s.find('.');
    std::string inteira = ponto == std::string::npos ? s : s.substr(0, ponto);
    const std::string fracao = ponto == std::string::npos ? "" : s.substr(ponto + 1);
    const bool ingles = lingua == 1;
    std::string saida = agrupar(inteira, ingles ? ',' : '.');
    if (!fracao.empty()) saida += (ingles ? '.' : ',') + fracao;
    return saida;
}

// Divides by 1024 until the value is below 1024 or the last unit is reached, so huge sizes stay in
// PB. Negative and non-finite sizes count as 0.
std::string tamanho_em(int lingua, double bytes) {
    static const char* UNIDADES[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double v = std::isfinite(bytes) && bytes > 0 ? bytes : 0.0;
    for (std::size_t i = 0; i < std::size(UNIDADES); ++i) {
        if (v < 1024 || i + 1 == std::size(UNIDADES)) {
            // B and KB show no decimals; from MB up, values under 100 show one. So 1572864 bytes
            // is 1.5 MB with a decimal, while 150 MB has none.
            const int casas = i < 2 ? 0 : (v < 100 ? 1 : 0);
            return decimal_em(lingua, v, casas) + " " + UNIDADES[i];
        }
        v /= 1024;
    }
    return "";
}

// Keeps the last two digits, padded with a zero: 7 gives "07". Negative numbers give "00".
std::string dois_digitos(int n) {
    std::string s = std::to_string(n < 0 ? 0 : n % 100);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

std::string numero(long long n) { return numero_em(lingua_atual(), n); }

std::string decimal(double valor, int casas) { return decimal_em(lingua_atual(), valor, casas); }

std::string tamanho(double bytes) { return tamanho_em(lingua_atual(), bytes); }

Frase numero_frase(long long n) { return {numero_em(0, n), numero(n)}; }

Frase tamanho_frase(double bytes) { return {tamanho_em(0, bytes), tamanho(bytes)}; }

std::string contagem(const std::string& chave, long long n, Valores valores) {
    return frase_contagem(chave, n, std::move(valores)).na_lingua;
}

// Uses the singular row, `chave` plus "_um", only when n is exactly 1 and that row exists in one
// of the tables; 0 and negative counts take the base row. An "n" supplied by the caller is kept;
// otherwise it is added as a phrase, so 1234 is grouped in each half by that half's own language.
Frase frase_contagem(const std::string& chave, long long n, Valores valores) {
    const std::string um = chave + "_um";
    const bool tem_um = detail::tabela().count(um) || detail::tabela_launcher().count(um);
    const std::string linha = n == 1 && tem_um ? um : chave;
    if (!valores.count("n")) valores.emplace("n", numero_frase(n));
    return frase(linha, valores);
}

// Gives day and month without the year, such as "Mar 5" or "5 mar.". A month outside 1 to 12 would
// index past the name arrays, so it falls back to digits with the year: day 5, month 13 of 2024
// gives "05/13/2024".
std::string data_curta(int ano, int mes, int dia) {
    static const char* PT[] = {"jan.", "fev.", "mar.", "abr.", "mai.", "jun.",
                               "jul.", "ago.", "set.", "out.", "nov.", "dez."};
    static const char* EN[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* ES[] = {"ene.", "feb.", "mar.", "abr.", "may.", "jun.",
                               "jul.", "ago.", "sept.", "oct.", "nov.", "dic."};
    const std::string d = std::to_string(dia);
    if (mes < 1 || mes > 12) return dois_digitos(dia) + "/" + dois_digitos(mes) + "/" + std::to_string(ano);
    const auto m = static_cast<std::size_t>(mes - 1);
    switch (atual.load(std::memory_order_relaxed)) {
        case 1:
            return std::string(EN[m]) + " " + d;
        case 2:
            return d + " " + ES[m];
        default:
            return d + " " + PT[m];
    }
}

// English uses the month name, as in "Mar 5, 2024 at 09:07"; the others write digits with the day
// first, as in "05/03/2024 às 09:07".
std::string data_hora(int ano, int mes, int dia, int hora, int minuto) {
    const std::string h = dois_digitos(hora) + ":" + dois_digitos(minuto);
    const std::string a = std::to_string(ano);
    switch (atual.load(std::memory_order_relaxed)) {
        case 1:
            if (mes >= 1 && mes <= 12) return data_curta(ano, mes, dia) + ", " + a + " at " + h;
            return dois_digitos(mes) + "/" + dois_digitos(dia) + "/" + a + " at " + h;
        case 2:
            return dois_digitos(dia) + "/" + dois_digitos(mes) + "/" + a + " a las " + h;
        default:
            return dois_digitos(dia) + "/" + dois_digitos(mes) + "/" + a + " às " + h;
    }
}

std::array<std::string, 3> available_languages() {
    return {LANGUAGES[0], LANGUAGES[1], LANGUAGES[2]};
}

std::string language_label(const std::string& codigo) {
    if (codigo == "pt") return "Português";
    if (codigo == "en") return "English";
    if (codigo == "es") return "Español";
    return codigo;
}

std::string get_language() {
    return LANGUAGES[static_cast<std::size_t>(atual.load(std::memory_order_relaxed))];
}

// The match is exact, and an unknown code leaves the current language unchanged.
void set_language(const std::string& codigo) {
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        if (codigo == LANGUAGES[i]) atual.store(static_cast<int>(i), std::memory_order_relaxed);
    }
}

// A stored value that is not a string, or is an unknown code, keeps the language already in force;
// only an exception resets it to the default. Returns the language in force afterwards.
std::string load_language_from_db() {
    try {
        const auto valor = db::get_setting("language", DEFAULT_LANGUAGE);
        if (valor.is_string()) set_language(valor.get<std::string>());
    } catch (...) {
        set_language(DEFAULT_LANGUAGE);
    }
    return get_language();
}

namespace detail {

// The first non-empty variable decides alone, even when its language is not supported: "fr_FR" in
// `lc_all` gives the default although `lang` may say "es_ES". "en_US.UTF-8" gives "en".
std::string lingua_do_locale(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* v : {lc_all, lc_messages, lang}) {
        if (!v || !*v) continue;
        std::string prefixo;
        for (std::size_t i = 0; i < 2 && v[i]; ++i) prefixo += static_cast<char>(v[i] >= 'A' && v[i] <= 'Z' ? v[i] + 32 : v[i]);
        // Only a language name counts: "en_US", "es", "pt-BR"; not "english", "ptx".
        const char depois = std::strlen(v) > 2 ? v[2] : '\0';
        if (depois != '\0' && depois != '_' && depois != '-' && depois != '.' && depois != '@') return DEFAULT_LANGUAGE;
        for (const char* l : LANGUAGES)
            if (prefixo == l) return l;
        return DEFAULT_LANGUAGE;
    }
    return DEFAULT_LANGUAGE;
}

}  // namespace detail

std::string lingua_do_sistema() {
    return detail::lingua_do_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

// Asks with a null default to tell a setting never stored from a stored one. Only in the first
// case is the system's language adopted and saved, so a stored choice is not overwritten.
std::string carregar_ou_gravar_lingua() {
    try {
        const auto valor = db::get_setting("language", nullptr);
        if (valor.is_null()) {
            persist_language(lingua_do_sistema());
            return get_language();
        }
    } catch (...) {
        // read below as load_language_from_db does
    }
    return load_language_from_db();
}

// The language changes in memory first, so a failed write is ignored and the choice still holds
// for this run.
void persist_language(const std::string& codigo) {
    set_language(codigo);
    try {
        db::set_setting("language", codigo);
    } catch (...) {
    }
}

}  // namespace tavix::i18n
