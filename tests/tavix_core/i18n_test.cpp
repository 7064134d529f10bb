#include "tavix_core/i18n.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "tavix_core/db.hpp"
#include "tavix_core/erro.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

namespace i18n = tavix::i18n;
namespace db = tavix::db;
using tavix::teste::InstalacaoTemporaria;

// The process has one current language: each test leaves it as it found it, so none reads
// another's (the tests run in any order in one process).
class LinguaDoTeste {
public:
    LinguaDoTeste() : antes_(i18n::get_language()) {}
    ~LinguaDoTeste() { i18n::set_language(antes_); }
    LinguaDoTeste(const LinguaDoTeste&) = delete;
    LinguaDoTeste& operator=(const LinguaDoTeste&) = delete;

private:
    std::string antes_;
};

class I18n : public ::testing::Test {
    LinguaDoTeste lingua_;
};

TEST_F(I18n, ExtraindoEmInglesComESemValores) {
    i18n::set_language("en");
    EXPECT_EQ(i18n::t("download.extracting", {{"pct", 42}}), "Extracting... 42%");
    EXPECT_EQ(i18n::t("download.extracting"), "Extracting... {pct}%");
    i18n::set_language("es");
    EXPECT_EQ(i18n::t("download.extracting", {{"pct", "7"}}), "Extrayendo... 7%");
    i18n::set_language("pt");
    EXPECT_EQ(i18n::t("download.extracting", {{"pct", 100}}), "Extraindo... 100%");
}

TEST_F(I18n, PlaceholderSemValorDevolveOTextoInteiroSemPreencher) {
    EXPECT_EQ(i18n::get_language(), "pt");
    EXPECT_EQ(i18n::t("extras.dlc", {{"n", 1}}), "Baixando DLC {n} de {total}...");
    EXPECT_EQ(i18n::t("extras.dlc", {{"n", 1}, {"total", 3}, {"sobra", "x"}}),
              "Baixando DLC 1 de 3...");
}

TEST_F(I18n, ValoresNuncaSaoRelidosNemFormatadosPeloLocal) {
    // A value that looks like a placeholder stays as it is.
    EXPECT_EQ(i18n::t("download.game", {{"name", "{size} {{x}}"}, {"size", "9 GB"}}),
              "Baixando: {size} {{x}}");
    EXPECT_EQ(i18n::t("download.emulator", {{"name", "PCSX2"}, {"size", 1.5}}),
              "Baixando o emulador PCSX2 (1.5)...");
    EXPECT_EQ(i18n::Valor(2.0).texto(), "2.0");
    EXPECT_EQ(i18n::Valor(-12).texto(), "-12");
    EXPECT_EQ(i18n::Valor(18446744073709551615ULL).texto(), "18446744073709551615");
}

TEST_F(I18n, ChaveAusenteDevolveAPropriaChave) {
    EXPECT_EQ(i18n::t("nao.existe"), "nao.existe");
    EXPECT_EQ(i18n::t("nao.existe", {{"n", 1}}), "nao.existe");
    EXPECT_EQ(i18n::t(""), "");
}

TEST_F(I18n, TextosCitadosExatos) {
    struct Caso {
        const char* chave;
        const char* pt;
        const char* en;
        const char* es;
    };
    const Caso casos[] = {
        {"common.gamepad_ok", "🎮  A ou B = OK", "🎮  A or B = OK", "🎮  A o B = OK"},
        {"download.resume", "▶  Retomar", "▶  Resume", "▶  Reanudar"},
        {"download.no_space",
         "Não há espaço para instalar este jogo.\n\nEle precisa de {need} e há {free} livres: "
         "libere pelo menos {faltam} e tente de novo.",
         "Not enough space to install this game.\n\nIt needs {need} and {free} are free: free up "
         "at least {faltam} and try again.",
         "No hay espacio para instalar este juego.\n\nNecesita {need} y hay {free} libres: libere "
         "al menos {faltam} e inténtelo de nuevo."},
        {"keep.gamepad", "🎮  A = Manter   |   B = Descartar", "🎮  A = Keep   |   B = Discard",
         "🎮  A = Mantener   |   B = Descartar"},
        {"app.name", "TAVIX Cloud", "TAVIX Cloud", "TAVIX Cloud"},
        {"launcher.title", "TAVIX Launcher", "TAVIX Launcher", "TAVIX Launcher"},
    };
    for (const auto& c : casos) {
        for (const auto& [lingua, esperado] :
             {std::pair{"pt", c.pt}, std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            i18n::set_language(lingua);
            EXPECT_EQ(i18n::t(c.chave), esperado) << c.chave << " " << lingua;
        }
    }
}

TEST_F(I18n, TabelaCompletaComOsMesmosPlaceholders) {
    const auto& tabela = i18n::detail::tabela();
    EXPECT_EQ(tabela.size(), 201u);
    // Dotted lower-case words: two or three of them.
    auto chave_valida = [](std::string_view k) {
        int pontos = 0;
        bool vazio = true;
        for (const char c : k) {
            if (c == '.') {
                if (vazio) return false;
                ++pontos;
                vazio = true;
            } else if ((c >= 'a' && c <= 'z') || c == '_') {
                vazio = false;
            } else {
                return false;
            }
        }
        return !vazio && (pontos == 1 || pontos == 2);
    };
    auto nomes = [](std::string_view s) {
        std::set<std::string> r;
        for (auto i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1)) {
            const auto fim = s.find('}', i);
            if (fim != std::string_view::npos) r.insert(std::string(s.substr(i + 1, fim - i - 1)));
        }
        return r;
    };
    for (const auto& [k, l] : tabela) {
        EXPECT_TRUE(chave_valida(k)) << k;
        ASSERT_TRUE(l.pt && *l.pt && l.en && *l.en && l.es && *l.es) << k;
        EXPECT_EQ(nomes(l.pt), nomes(l.en)) << k;
        EXPECT_EQ(nomes(l.pt), nomes(l.es)) << k;
    }
    EXPECT_EQ(nomes(tabela.at("sync.one_done").en),
              (std::set<std::string>{"system", "count", "added", "removed"}));
}

// A key written twice keeps only its first row, without a word: each key is written once in
// the two tables together.
TEST_F(I18n, NenhumaChaveRepetidaNasDuasTabelas) {
    std::map<std::string_view, int> vezes;
    std::size_t escritas = 0;
    for (const auto linhas : {i18n::detail::linhas(), i18n::detail::linhas_launcher()}) {
        for (const auto& e : linhas) {
            ++vezes[e.chave];
            ++escritas;
        }
    }
    for (const auto& [chave, n] : vezes) EXPECT_EQ(n, 1) << chave << " is written " << n << " times";
    EXPECT_EQ(escritas, i18n::detail::tabela().size() + i18n::detail::tabela_launcher().size());
}

// The names of a text's placeholders, in order; false when it holds a brace that is not one
// ("{{" and "}}" are literal braces) or Qt's "%1" form, which only .arg() fills.
bool marcas_de(std::string_view s, std::multiset<std::string>& nomes) {
    nomes.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '9') return false;
        if ((s[i] == '{' || s[i] == '}') && i + 1 < s.size() && s[i + 1] == s[i]) {
            ++i;
            continue;
        }
        if (s[i] == '}') return false;
        if (s[i] != '{') continue;
        const auto fim = s.find('}', i);
        if (fim == std::string_view::npos) return false;
        const std::string nome(s.substr(i + 1, fim - i - 1));
        if (nome.empty() || nome.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            return false;
        nomes.insert(nome);
        i = fim;
    }
    return true;
}

// The launcher's texts: every row in the three languages, and no key shared with the runner's
// table. Both tables: one style of placeholder ("{name}"), the same names in each language.
TEST_F(I18n, TabelaDoLauncherCompletaComOsMesmosPlaceholders) {
    const auto& launcher = i18n::detail::tabela_launcher();
    const auto& comum = i18n::detail::tabela();
    EXPECT_GT(launcher.size(), 400u);
    for (const auto& [k, l] : launcher) {
        EXPECT_FALSE(comum.count(k)) << k << " is in both tables";
        const auto ponto = k.find('.');
        EXPECT_TRUE(ponto != std::string_view::npos && ponto > 0 && ponto + 1 < k.size() &&
                    k.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.") == std::string_view::npos)
            << k;
        ASSERT_TRUE(l.pt && *l.pt && l.en && *l.en && l.es && *l.es) << k;
    }
    for (const auto* tabela : {&comum, &launcher}) {
        for (const auto& [k, l] : *tabela) {
            std::multiset<std::string> pt, en, es;
            EXPECT_TRUE(marcas_de(l.pt, pt)) << k << " (pt): only {name} placeholders";
            EXPECT_TRUE(marcas_de(l.en, en)) << k << " (en): only {name} placeholders";
            EXPECT_TRUE(marcas_de(l.es, es)) << k << " (es): only {name} placeholders";
            EXPECT_EQ(pt, en) << k;
            EXPECT_EQ(pt, es) << k;
        }
    }
}

// Every row, in each language, is whole once i18n::t has a value for each of its names: no
// placeholder of either form left, every value in its place.
TEST_F(I18n, CadaLinhaPreenchidaPeloSeuUnicoPreenchedor) {
    std::size_t com_valores = 0;
    for (const auto* tabela : {&i18n::detail::tabela(), &i18n::detail::tabela_launcher()}) {
        for (const auto& [k, l] : *tabela) {
            std::multiset<std::string> nomes;
            marcas_de(l.pt, nomes);
            i18n::Valores valores;
            for (const auto& n : nomes) valores[n] = "<" + n + ">";
            com_valores += !nomes.empty();
            for (const char* lingua : {"pt", "en", "es"}) {
                i18n::set_language(lingua);
                const std::string texto = i18n::t(std::string(k), valores);
                for (const auto& n : nomes) {
                    EXPECT_NE(texto.find("<" + n + ">"), std::string::npos) << k << " " << lingua << ": " << texto;
                    EXPECT_EQ(texto.find("{" + n + "}"), std::string::npos) << k << " " << lingua << ": " << texto;
                }
                for (char d = '1'; d <= '9'; ++d)
                    EXPECT_EQ(texto.find(std::string("%") + d), std::string::npos) << k << " " << lingua << ": " << texto;
            }
        }
    }
    EXPECT_GT(com_valores, 100u);
    i18n::set_language("en");
    EXPECT_EQ(i18n::t("controles.passo", {{"passo", 2}, {"total", 9}}), "Step 2 of 9");
    i18n::set_language("es");
    EXPECT_EQ(i18n::t("instalador.codigo", {{"codigo", -1}}), "código -1");
    const i18n::Valores idioma = {{"idioma", "English"}};
    i18n::set_language("en");
    EXPECT_EQ(i18n::t("config.idioma_ao_reabrir", idioma), "Language chosen: English. Reopen the Launcher to use it.");
    EXPECT_EQ(i18n::t("saves.no_total", {{"tamanho", "3 GB"}}), "3 GB in total");
    i18n::set_language("es");
    EXPECT_EQ(i18n::t("config.idioma_ao_reabrir", idioma), "Idioma elegido: English. Vuelva a abrir el Launcher para usarlo.");
    i18n::set_language("pt");
    EXPECT_EQ(i18n::t("config.idioma_ao_reabrir", idioma), "Idioma escolhido: English. Reabra o Launcher para usá-lo.");
}

// Numbers, sizes and dates the way each language writes them.
TEST_F(I18n, NumerosTamanhosEDatasNaLinguaDoJogador) {
    struct Caso {
        const char* lingua;
        std::string mil, milhao, negativo, meio, tamanho_gb, tamanho_kb, tamanho_mb_grande, curta, hora, sem_mes;
    };
    const Caso casos[] = {
        {"pt", "1.500", "1.234.567", "-1.500", "1,5", "1,5 GB", "1.023 KB", "512 MB", "16 dez.", "16/12/2026 às 09:05",
         "16/13/2026"},
        {"en", "1,500", "1,234,567", "-1,500", "1.5", "1.5 GB", "1,023 KB", "512 MB", "Dec 16", "Dec 16, 2026 at 09:05",
         "16/13/2026"},
        {"es", "1.500", "1.234.567", "-1.500", "1,5", "1,5 GB", "1.023 KB", "512 MB", "16 dic.", "16/12/2026 a las 09:05",
         "16/13/2026"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        EXPECT_EQ(i18n::numero(1500), c.mil);
        EXPECT_EQ(i18n::numero(1234567), c.milhao);
        EXPECT_EQ(i18n::numero(-1500), c.negativo);
        EXPECT_EQ(i18n::numero(999), "999");
        EXPECT_EQ(i18n::numero(-999), "-999");
        EXPECT_EQ(i18n::numero(0), "0");
        EXPECT_EQ(i18n::decimal(1.5, 1), c.meio);
        EXPECT_EQ(i18n::decimal(-0.04, 1), "0" + std::string(c.meio).substr(1, 1) + "0");  // never "-0,0"
        EXPECT_EQ(i18n::tamanho(1.5 * 1024 * 1024 * 1024), c.tamanho_gb);
        EXPECT_EQ(i18n::tamanho(1023.0 * 1024), c.tamanho_kb);
        EXPECT_EQ(i18n::tamanho(512.0 * 1024 * 1024), c.tamanho_mb_grande);
        EXPECT_EQ(i18n::tamanho(0), "0 B");
        EXPECT_EQ(i18n::data_curta(2026, 12, 16), c.curta);
        EXPECT_EQ(i18n::data_hora(2026, 12, 16, 9, 5), c.hora);
        EXPECT_EQ(i18n::data_curta(2026, 13, 16), c.sem_mes);
    }
    i18n::set_language("pt");
    EXPECT_EQ(i18n::data_curta(2026, 1, 2), "2 jan.");
    EXPECT_EQ(i18n::decimal(2.25, 1), "2,2");  // half to even
    EXPECT_EQ(i18n::tamanho(-5), "0 B");
    // A value never follows the process's C locale.
    EXPECT_EQ(i18n::Valor(1.5).texto(), "1.5");
}

// One writing of counts and sizes on every screen: a count's singular for exactly one, its
// number grouped the language's way; sizes from bytes to petabytes, never a bare figure.
TEST_F(I18n, ContagensETamanhosNasTresLinguas) {
    struct Caso {
        const char* lingua;
        std::string um, zero, muitos, pendencia, cinco_gb, tera, peta, peta_pt;
    };
    const Caso casos[] = {
        {"pt", "1 jogo", "0 jogos", "1.500 jogos", "Cache limpo (1 pendência).", "5,0 GB", "2,0 TB", "1,1 PB", "1,1 PB"},
        {"en", "1 game", "0 games", "1,500 games", "Cache cleared (1 item).", "5.0 GB", "2.0 TB", "1.1 PB", "1,1 PB"},
        {"es", "1 juego", "0 juegos", "1.500 juegos", "Caché limpia (1 elemento).", "5,0 GB", "2,0 TB", "1,1 PB",
         "1,1 PB"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        EXPECT_EQ(i18n::contagem("componentes.n_jogos", 1), c.um);
        EXPECT_EQ(i18n::contagem("componentes.n_jogos", 0), c.zero);
        EXPECT_EQ(i18n::contagem("componentes.n_jogos", 1500), c.muitos);
        EXPECT_EQ(i18n::contagem("config.cache_limpo", 1), c.pendencia);
        // The other values fill the singular as they fill the plural.
        EXPECT_EQ(i18n::contagem("sync_tela.n_jogos", 1, {{"console", "SNES"}}), i18n::t("sync_tela.n_jogos_um", {{"console", "SNES"}, {"n", "1"}}));
        EXPECT_EQ(i18n::tamanho(5.0 * (1 << 30)), c.cinco_gb);
        EXPECT_EQ(i18n::tamanho(2.0 * 1099511627776.0), c.tera);
        EXPECT_EQ(i18n::tamanho(1.1 * 1125899906842624.0), c.peta);
        // Both forms at once: Portuguese for the log, the player's language for the screen.
        const auto f = i18n::frase_contagem("componentes.n_jogos", 1500);
        EXPECT_EQ(f.pt, "1.500 jogos");
        EXPECT_EQ(f.na_lingua, c.muitos);
        EXPECT_EQ(i18n::tamanho_frase(1.1 * 1125899906842624.0).pt, c.peta_pt);
    }
    i18n::set_language("pt");
    // Every singular row has the count-bearing row it belongs to.
    for (const auto* tabela : {&i18n::detail::tabela(), &i18n::detail::tabela_launcher()})
        for (const auto& [k, l] : *tabela)
            if (k.ends_with("_um")) {
                const std::string plural(k.substr(0, k.size() - 3));
                EXPECT_TRUE(i18n::detail::tabela().count(plural) || i18n::detail::tabela_launcher().count(plural)) << k;
            }
}

TEST_F(I18n, LinguasRotulosEEscolha) {
    EXPECT_EQ(i18n::available_languages(), (std::array<std::string, 3>{"pt", "en", "es"}));
    EXPECT_EQ(i18n::language_label("pt"), "Português");
    EXPECT_EQ(i18n::language_label("en"), "English");
    EXPECT_EQ(i18n::language_label("es"), "Español");
    EXPECT_EQ(i18n::language_label("fr"), "fr");
    EXPECT_EQ(i18n::get_language(), "pt");
    i18n::set_language("EN");  // codes are lower case
    EXPECT_EQ(i18n::get_language(), "pt");
    i18n::set_language("es");
    EXPECT_EQ(i18n::get_language(), "es");
    i18n::set_language("fr");
    EXPECT_EQ(i18n::get_language(), "es");
    EXPECT_EQ(i18n::t("common.close"), "Cerrar");
}

// The system's language, as a program without a stored language takes it: the first of
// LC_ALL, LC_MESSAGES and LANG that is set, by its language name; Portuguese otherwise.
TEST_F(I18n, LinguaDoSistemaPeloLocale) {
    struct Caso {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* esperada;
    };
    const Caso casos[] = {
        {nullptr, nullptr, "en_US.UTF-8", "en"},
        {nullptr, nullptr, "es_MX.UTF-8", "es"},
        {nullptr, nullptr, "pt_PT.UTF-8", "pt"},
        {nullptr, nullptr, "EN_GB", "en"},
        {nullptr, nullptr, "es", "es"},
        {nullptr, nullptr, "en@euro", "en"},
        {nullptr, nullptr, "fr_FR.UTF-8", "pt"},
        {nullptr, nullptr, "C.UTF-8", "pt"},
        {nullptr, nullptr, "POSIX", "pt"},
        {nullptr, nullptr, "english", "pt"},
        {nullptr, nullptr, "e", "pt"},
        {nullptr, nullptr, nullptr, "pt"},
        {"", "", "", "pt"},
        {"es_ES.UTF-8", "en_US.UTF-8", "pt_BR.UTF-8", "es"},
        {"", "en_US.UTF-8", "es_ES.UTF-8", "en"},
        {nullptr, "", "es_ES.UTF-8", "es"},
        {"C", "en_US.UTF-8", "es_ES.UTF-8", "pt"},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(i18n::detail::lingua_do_locale(c.lc_all, c.lc_messages, c.lang), c.esperada)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

class I18nBanco : public InstalacaoTemporaria {
    LinguaDoTeste lingua_;
};

TEST_F(I18nBanco, LinguaGuardadaENoBancoELidaDeVolta) {
    EXPECT_EQ(i18n::load_language_from_db(), "pt");  // nothing stored
    i18n::persist_language("en");
    EXPECT_EQ(i18n::get_language(), "en");
    EXPECT_EQ(db::get_setting("language"), "en");
    i18n::set_language("pt");
    EXPECT_EQ(i18n::load_language_from_db(), "en");
    EXPECT_EQ(i18n::t("common.close"), "Close");
}

// With no language stored, the system's is taken and stored as the setting's first value; a
// language stored (the player's choice) is never replaced by the system's.
TEST_F(I18nBanco, SemLinguaGuardadaADoSistemaViraOPrimeiroValor) {
    const char* antes = std::getenv("LC_ALL");
    const std::string guardado = antes ? antes : "";
    ::setenv("LC_ALL", "es_ES.UTF-8", 1);
    EXPECT_EQ(i18n::carregar_ou_gravar_lingua(), "es");
    EXPECT_EQ(db::get_setting("language"), "es");
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    i18n::set_language("pt");
    EXPECT_EQ(i18n::carregar_ou_gravar_lingua(), "es");
    i18n::persist_language("pt");
    EXPECT_EQ(i18n::carregar_ou_gravar_lingua(), "pt");
    EXPECT_EQ(db::get_setting("language"), "pt");
    if (antes) ::setenv("LC_ALL", guardado.c_str(), 1);
    else ::unsetenv("LC_ALL");
    i18n::set_language("pt");
}

TEST_F(I18nBanco, LinguaDesconhecidaNoBancoNaoMudaAAtual) {
    db::set_setting("language", "fr");
    EXPECT_EQ(i18n::load_language_from_db(), "pt");
    i18n::set_language("es");
    EXPECT_EQ(i18n::load_language_from_db(), "es");
    i18n::persist_language("fr");  // stored unchanged, not applied
    EXPECT_EQ(db::get_setting("language"), "fr");
    EXPECT_EQ(i18n::get_language(), "es");
}

TEST_F(I18nBanco, BancoIlegivelDaPortugues) {
    i18n::set_language("en");
    // A folder where the store file should be: it cannot be opened.
    std::filesystem::create_directories(tavix::paths::DB_FILE);
    EXPECT_EQ(i18n::load_language_from_db(), "pt");
    i18n::persist_language("es");  // cannot be stored: this process only, no error
    EXPECT_EQ(i18n::get_language(), "es");
}

// Why a file-system call failed, inside a core message: in the player's language on the
// screen and in Portuguese in what() (a Frase as a placeholder's value fills each form with
// its own); a cause the list does not name is the system's text in both.
TEST_F(I18n, CausaDoErroNasDuasFormas) {
    struct Caso {
        int erro;
        const char* pt;
        const char* en;
        const char* es;
    };
    const Caso casos[] = {
        {EROFS, "somente leitura", "read-only", "solo lectura"},
        {EACCES, "sem permissão", "no permission", "sin permiso"},
        {ENOSPC, "disco cheio", "disk full", "disco lleno"},
        {EDQUOT, "disco cheio", "disk full", "disco lleno"},
        {ENOENT, "não existe", "does not exist", "no existe"},
        {EIO, "erro de leitura ou gravação no disco", "disk read or write error", "error de lectura o escritura en el disco"},
    };
    for (const Caso& c : casos) {
        const std::error_code ec(c.erro, std::generic_category());
        for (const auto& [lingua, esperado] : {std::pair{"pt", c.pt}, std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            i18n::set_language(lingua);
            const i18n::Frase causa = tavix::paths::causa(ec);
            EXPECT_EQ(causa.pt, c.pt) << c.erro << " " << lingua;
            EXPECT_EQ(causa.na_lingua, esperado) << c.erro << " " << lingua;
            EXPECT_EQ(tavix::paths::causa_do_erro(ec), c.pt);
        }
    }
    i18n::set_language("es");
    const std::error_code estranho(EXDEV, std::generic_category());
    EXPECT_EQ(tavix::paths::causa(estranho).na_lingua, estranho.message());

    // Inside a failure: what() in Portuguese, the player's form in Spanish.
    const tavix::Erro erro(i18n::frase(
        "mudanca.falhou", {{"causa", tavix::paths::causa(std::error_code(EROFS, std::generic_category()))},
                           {"pasta", "/jogos/{causa}"}}));
    EXPECT_STREQ(erro.what(), "A mudança da pasta dos jogos falhou (somente leitura): /jogos/{causa}");
    EXPECT_EQ(tavix::para_o_jogador(erro),
              "Falló el traslado de la carpeta de juegos (solo lectura): /jogos/{causa}");
    EXPECT_EQ(i18n::t("mudanca.falhou", {{"causa", tavix::paths::causa(std::error_code(ENOSPC, std::generic_category()))},
                                         {"pasta", "/x"}}),
              "Falló el traslado de la carpeta de juegos (disco lleno): /x");
}
