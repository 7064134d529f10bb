#include "tavix_core/evento.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <type_traits>

#include "tavix_core/download_paralelo.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/traducoes.hpp"

namespace tavix {
namespace {

using namespace std::chrono_literals;

TEST(Evento, UmSetAcordaQuemEsperaEmOutraThread) {
    evento::Evento e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait(1ms));
    std::thread t([&] { e.set(); });
    EXPECT_TRUE(e.wait(30s));
    t.join();
    EXPECT_TRUE(e.is_set());
    e.clear();
    EXPECT_FALSE(e.is_set());
    // The modules' names are the same type: one flag serves a whole job.
    static_assert(std::is_same_v<extractor::Evento, evento::Evento>);
    static_assert(std::is_same_v<downloader::Evento, evento::Evento>);
    static_assert(std::is_same_v<download_paralelo::Evento, evento::Evento>);
}

// A caller that stops a whole job catches one type, whichever step saw the cancel; the
// steps' own hierarchies stay as they were.
TEST(Evento, OsTresCancelamentosTemUmaBase) {
    const std::vector<std::pair<std::string, std::function<void()>>> casos = {
        {"download", [] { throw downloader::DownloadCancelled(); }},
        {"extração", [] { throw extractor::ExtractionCancelled(); }},
        {"tradução", [] { throw traducoes::TraducaoCancelada(); }},
    };
    for (const auto& [nome, lancar] : casos) {
        SCOPED_TRACE(nome);
        bool pego = false;
        try {
            lancar();
        } catch (const evento::Cancelamento&) {
            pego = true;
        } catch (...) {
        }
        EXPECT_TRUE(pego);
        EXPECT_THROW(lancar(), Erro);
    }
    static_assert(!std::is_base_of_v<downloader::DownloadError, downloader::DownloadCancelled>);
    static_assert(!std::is_base_of_v<extractor::ExtractionError, extractor::ExtractionCancelled>);
    static_assert(std::is_base_of_v<traducoes::ErroTraducao, traducoes::TraducaoCancelada>);
}

}  // namespace
}  // namespace tavix
