// Every place in the sources that looks a text up by a written key fills it the one way the
// table's rows are filled: i18n::t (tx, frase) with a value for each of the row's "{name}"
// placeholders, and never Qt's .arg() on the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_core/i18n.hpp"

namespace i18n = tavix::i18n;
namespace fs = std::filesystem;

namespace {

// The file's text without its comment lines (examples there are not calls).
std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string r;
    for (std::string l; std::getline(f, l);) {
        const auto i = l.find_first_not_of(" \t");
        r += (i != std::string::npos && l.compare(i, 2, "//") == 0) ? std::string() : l;
        r += '\n';
    }
    return r;
}

// The index just past the bracket that closes the one at `i` ("(" or "{"), skipping string and
// character literals; npos when it is not closed.
std::size_t fechar(std::string_view s, std::size_t i) {
    const char abre = s[i];
    const char fecha = abre == '(' ? ')' : '}';
    int nivel = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            for (++i; i < s.size() && s[i] != c; ++i)
                if (s[i] == '\\') ++i;
            continue;
        }
        if (c == abre) ++nivel;
        if (c == fecha && --nivel == 0) return i + 1;
    }
    return std::string_view::npos;
}

std::size_t pular_espacos(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    return i;
}

// The names a braced list of values gives: {{"a", x}, {"b", y}}.
std::set<std::string> nomes_da_lista(std::string_view lista) {
    std::set<std::string> r;
    std::size_t i = 1;  // inside the outer brace
    while (i < lista.size()) {
        i = pular_espacos(lista, i);
        if (i >= lista.size() || lista[i] != '{') {
            ++i;
            continue;
        }
        const std::size_t fim = fechar(lista, i);
        if (fim == std::string_view::npos) break;
        static const std::regex nome(R"re(^\{\s*"([a-z0-9_]+)")re");
        std::match_results<std::string_view::const_iterator> m;
        const std::string_view item = lista.substr(i, fim - i);
        if (std::regex_search(item.begin(), item.end(), m, nome)) r.insert(m[1].str());
        i = fim;
    }
    return r;
}

std::set<std::string> nomes_do_texto(const char* texto) {
    std::set<std::string> r;
    static const std::regex marca(R"(\{([a-z0-9_]+)\})");
    const std::string s = texto;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), marca); it != std::sregex_iterator(); ++it)
        r.insert((*it)[1].str());
    return r;
}

}  // namespace

TEST(I18nChamadas, CadaChamadaPreencheOsNomesDaSuaLinha) {
    const fs::path raiz = fs::path(TAVIX_TESTS_DIR).parent_path();
    const auto& comum = i18n::detail::tabela();
    const auto& launcher = i18n::detail::tabela_launcher();
    auto linha = [&](const std::string& chave) -> const i18n::detail::Linha* {
        if (auto it = comum.find(chave); it != comum.end()) return &it->second;
        if (auto it = launcher.find(chave); it != launcher.end()) return &it->second;
        return nullptr;
    };
    // A look-up by a written key: tx("k", ...), t("k", ...), i18n::t(...), frase(...).
    static const std::regex chamada(R"re(\b(tx|t|frase)\(\s*"([a-z][a-z0-9_]*(\.[a-z0-9_]+)+)")re");
    std::size_t vistas = 0, com_valores = 0;
    for (const char* pasta : {"ui_qt", "launcher_qt", "tavix_core", "tavix_runner"}) {
        for (const auto& e : fs::recursive_directory_iterator(raiz / pasta)) {
            const std::string ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".hpp") continue;
            const std::string fonte = ler(e.path());
            const std::string_view s = fonte;
            for (auto it = std::sregex_iterator(fonte.begin(), fonte.end(), chamada); it != std::sregex_iterator(); ++it) {
                const std::string chave = (*it)[2].str();
                const i18n::detail::Linha* l = linha(chave);
                if (!l) continue;
                ++vistas;
                const std::size_t abre = static_cast<std::size_t>(it->position(0)) + (*it)[1].length();
                const std::size_t fim = fechar(s, abre);
                ASSERT_NE(fim, std::string_view::npos) << e.path() << ": " << chave;
                const std::string onde = e.path().filename().string() + ": " + chave;
                // Qt's filler on a row of the table.
                const std::size_t depois = pular_espacos(s, fim);
                EXPECT_NE(s.substr(depois, 5), ".arg(") << onde << " is filled by .arg()";
                const std::set<std::string> precisa = nomes_do_texto(l->pt);
                std::size_t i = pular_espacos(s, static_cast<std::size_t>(it->position(0) + it->length(0)));
                if (s[i] == ')') {
                    // No values: the text as it stands. Only a row without placeholders.
                    EXPECT_TRUE(precisa.empty()) << onde << " is looked up without its values";
                    continue;
                }
                if (s[i] != ',') continue;
                i = pular_espacos(s, i + 1);
                if (s[i] != '{') continue;  // values made elsewhere: not read here
                const std::size_t fim_lista = fechar(s, i);
                ASSERT_NE(fim_lista, std::string_view::npos) << onde;
                ++com_valores;
                const std::set<std::string> dados = nomes_da_lista(s.substr(i, fim_lista - i));
                EXPECT_EQ(dados, precisa) << onde;
            }
        }
    }
    EXPECT_GT(vistas, 1000u);
    EXPECT_GT(com_valores, 150u);
}
