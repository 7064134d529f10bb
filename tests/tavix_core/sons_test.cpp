// Notification cues with a stand-in player first on PATH that keeps a copy of every file it
// is given, so the scaled samples are read back.
#include "tavix_core/sons.hpp"

#include <chrono>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/wav.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using teste::le16;
using teste::le32;
using teste::wav;
using namespace std::chrono_literals;



// Decodes little-endian 16-bit samples from 8 bytes past "data" (4 for the id, 4 for the size) up
// to the end of the string. The size field is not consulted, so the text must contain "data" and
// that chunk must come last.
std::vector<int> amostras_de(const std::string& w) {
    const auto p = w.find("data");
    std::vector<int> r;
    for (std::size_t i = p + 8; i + 1 < w.size(); i += 2)
        r.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(w[i]) |
                                                                         static_cast<unsigned char>(w[i + 1]) << 8)));
    return r;
}

class Sons : public teste::InstalacaoComCasa {
protected:
    // The base SetUp runs first, since the assets folder and copias() are both built on base().
    void SetUp() override {
        InstalacaoComCasa::SetUp();
        paths::ASSETS_DIR = base() / "assets";
        fs::create_directories(paths::ASSETS_DIR / "sons");
        fs::create_directories(copias());
        // Each cue holds the same four samples: a symmetric pair, a zero and the 16-bit maximum,
        // so sign, silence and rounding all show up in the scaled copy.
        for (const char* c : {"chat", "entrou", "pronto", "convite"})
            teste::escrever_arquivo(paths::ASSETS_DIR / "sons" / (std::string(c) + ".wav"), wav({10000, -10000, 0, 32767}));
        // The shell's $$ is its process id, which gives each run a copy with its own name, and
        // /bin/cp is called by full path so that it does not depend on PATH.
        script(bin() / "pw-play", "#!/bin/sh\n/bin/cp \"$1\" \"" + copias().string() + "/$$.wav\"\n");
        sons::detail::esquecer();
    }
    fs::path copias() const { return base() / "copias"; }

    // The samples of the n-th file the player received.
    std::optional<std::vector<int>> tocado(std::size_t n) {
        // Polls for about 5 seconds (500 rounds of 10 ms), because the copy may appear after tocar
        // has returned. n counts from 1.
        for (int i = 0; i < 500; ++i) {
            std::vector<fs::path> fs_;
            for (const auto& e : fs::directory_iterator(copias())) fs_.push_back(e.path());
            if (fs_.size() >= n) {
                // The names are process ids and say nothing about order, so the write time
                // decides. Callers wait for one cue before playing the next, which keeps the times
                // apart.
                std::sort(fs_.begin(), fs_.end(), [](const auto& a, const auto& b) {
                    return fs::last_write_time(a) < fs::last_write_time(b);
                });
                std::this_thread::sleep_for(50ms);  // the copy is complete
                return amostras_de(teste::ler_arquivo(fs_[n - 1]));
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // Counts without waiting, so a test that expects silence sleeps first to give a late copy time
    // to appear.
    std::size_t quantos_tocados() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(copias())) ++n;
        return n;
    }
};

// With nothing saved the volume is 60, so the factor is 0.6 × 0.6 = 0.36 and 10000 becomes 3600.
// At 100 the factor is 1 and the samples come back unchanged.
TEST_F(Sons, VolumeScalesTheSamplesBySquare) {
    ASSERT_TRUE(sons::tocar("chat", true));
    auto a = tocado(1);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<int>{3600, -3600, 0, 11796}));  // 32767 * 0.36 truncated

    sons::salvar_preferencias({{"volume", 100}});
    ASSERT_TRUE(sons::tocar("entrou", true));
    auto b = tocado(2);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (std::vector<int>{10000, -10000, 0, 32767}));
}

TEST_F(Sons, VolumeZeroPlaysOnlyWhenForcedAndThenSilence) {
    sons::salvar_preferencias({{"volume", 0}});
    EXPECT_FALSE(sons::tocar("chat"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(quantos_tocados(), 0u);
    ASSERT_TRUE(sons::tocar("chat", true));
    auto a = tocado(1);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(Sons, StoredPreferencesAreReadKeyByKey) {
    // Numbers are clamped to 0..100 and lose their fraction, and whole-number text such as "42" is
    // accepted. Null, arrays and other text fall back to 60, while true reads as 1.
    const std::vector<std::pair<nlohmann::json, int>> volumes = {
        {150, 100}, {-5, 0}, {"abc", 60}, {"42", 42}, {57.9, 57}, {1e300, 100}, {-1e300, 0},
        {nullptr, 60}, {nlohmann::json::array(), 60}, {"4.5", 60}, {true, 1}};
    for (const auto& [guardado, lido] : volumes) {
        db::set_setting("online_sons", {{"volume", guardado}});
        EXPECT_EQ(sons::preferencias()["volume"], lido) << guardado.dump();
    }
    db::set_setting("online_sons", "não é objeto");
    EXPECT_EQ(sons::preferencias().dump(), R"({"ligado":true,"volume":60,"chat":true,"sala":true,"convites":true})");
    // Saving merges into what is stored: "sala" stays false from before, "chat" changes, and the
    // unknown keys "extra" and "outra" are dropped.
    db::set_setting("online_sons", {{"sala", false}, {"extra", 1}});
    const auto salvo = sons::salvar_preferencias({{"chat", false}, {"outra", 2}});
    EXPECT_EQ(salvo.dump(), R"({"ligado":true,"volume":60,"chat":false,"sala":false,"convites":true})");
    // nlohmann::json sorts its keys, so the expected text is parsed and dumped again to get the
    // same order as the stored object.
    EXPECT_EQ(db::get_setting("online_sons").dump(),
              nlohmann::json::parse(R"({"ligado":true,"volume":60,"chat":false,"sala":false,"convites":true})").dump());
}

TEST_F(Sons, RateLimitsAndCategorySwitches) {
    const nlohmann::json todas = sons::preferencias();
    const double t0 = 1000.0;
    EXPECT_TRUE(sons::deve_tocar("chat", todas, t0));
    // The same cue is refused after 1.0 s and accepted after 1.6 s. That acceptance comes only 0.6
    // s after the refusal, so a refused call does not restart the wait.
    EXPECT_FALSE(sons::deve_tocar("chat", todas, t0 + 1.0));
    EXPECT_TRUE(sons::deve_tocar("entrou", todas, t0 + 1.0));
    // "pronto" has not played yet, but it comes 0.1 s after "entrou", so a shorter gap also
    // applies between different cues.
    EXPECT_FALSE(sons::deve_tocar("pronto", todas, t0 + 1.1));
    EXPECT_TRUE(sons::deve_tocar("chat", todas, t0 + 1.6));

    nlohmann::json sem_sala = todas;
    sem_sala["sala"] = false;
    double t = 2000.0;
    // Each call moves the clock 10 s on, so the rate limits cannot cause a refusal and only the
    // switches decide. "outro" belongs to no category and obeys just the "ligado" switch.
    for (const char* c : {"entrou", "pronto"}) EXPECT_FALSE(sons::deve_tocar(c, sem_sala, t += 10)) << c;
    for (const char* c : {"chat", "convite", "outro"}) EXPECT_TRUE(sons::deve_tocar(c, sem_sala, t += 10)) << c;
    nlohmann::json desligado = todas;
    desligado["ligado"] = false;
    EXPECT_FALSE(sons::deve_tocar("outro", desligado, t += 10));
}

TEST_F(Sons, UnsuitableFileOrNoPlayerGivesFalse) {
    teste::escrever_arquivo(paths::ASSETS_DIR / "sons" / "chat.wav", wav({1, 2, 3, 200}, 8));
    EXPECT_FALSE(sons::tocar("chat", true));
    fs::remove(paths::ASSETS_DIR / "sons" / "convite.wav");
    EXPECT_FALSE(sons::tocar("convite", true));
    // This path leads to the existing entrou.wav, so the refusal comes from the name and not from
    // a missing file.
    EXPECT_FALSE(sons::tocar("../sons/entrou", true));
    fs::remove(bin() / "pw-play");
    EXPECT_FALSE(sons::tocar("entrou", true));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(quantos_tocados(), 0u);
}

TEST(SonsEscala, StereoAndExtraChunksKeepTheirShape) {
    std::string w = wav({10000, -20000, 300, -1}, 16, 2);
    // A LIST chunk before "data" is skipped.
    const auto p = w.find("data");
    // The chunk declares 3 bytes but takes up 4, since RIFF pads odd chunks to an even length. A
    // reader that ignores the pad byte would miss "data".
    w.insert(p, "LIST" + le32(3) + "abc" + std::string(1, '\0'));
    // Volume 50 gives a factor of 0.25: 300 becomes 75, and -1 becomes -0.25, which truncates to
    // 0.
    auto r = sons::detail::escalar(w, 50);
    ASSERT_TRUE(r);
    EXPECT_EQ(amostras_de(*r), (std::vector<int>{2500, -5000, 75, 0}));
    EXPECT_EQ(r->substr(22, 2), le16(2)) << "channels kept";
    EXPECT_FALSE(sons::detail::escalar("RIFF????WAVE", 50));
    EXPECT_FALSE(sons::detail::escalar("", 50));
}

// A 16-bit WAV with these channels and rate in its header and four sample bytes.
std::string wav_extremo(std::uint16_t canais, std::uint32_t taxa) {
    // Byte rate and block align are left at 0 here, so the values checked in the result must be
    // computed from channels and rate.
    return "RIFF" + le32(40) + "WAVEfmt " + le32(16) + le16(1) + le16(static_cast<std::int16_t>(canais)) + le32(taxa) +
           le32(0) + le16(0) + le16(16) + "data" + le32(4) + std::string(4, '\x10');
}

// The rewritten header holds block align = 2 × channels (16 bits) and byte rate = rate ×
// block align (32 bits): a header whose values do not fit is not playable, the largest that
// fit are kept exactly.
TEST(SonsEscala, HeadersWhoseValuesDoNotFitAreNotPlayable) {
    struct Caso {
        std::uint16_t canais;
        std::uint32_t taxa;
        bool tocavel;
    };
    const Caso casos[] = {
        {32768, 8000, false},        // block align 65536
        {65535, 1, false},           // block align 131070
        {1, 0x80000000u, false},     // byte rate 2^32
        {2, 0xFFFFFFFFu, false},     // byte rate near 2^34
        {32767, 65539, false},       // 65534 × 65539 = 2^32 + 65530
        {32767, 65538, true},        // 65534 × 65538 = 2^32 - 4
        {1, 0x7FFFFFFFu, true},      // byte rate 2^32 - 2
        {2, 44100, true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::to_string(c.canais) + " canais, " + std::to_string(c.taxa) + " Hz");
        const auto r = sons::detail::escalar(wav_extremo(c.canais, c.taxa), 100);
        ASSERT_EQ(r.has_value(), c.tocavel);
        if (!r) continue;
        const std::uint32_t quadro = 2u * c.canais;
        EXPECT_EQ(r->substr(24, 4), le32(c.taxa));
        // The 32-bit product cannot wrap here, because the cases that would overflow have already
        // left the loop.
        EXPECT_EQ(r->substr(28, 4), le32(c.taxa * quadro));
        EXPECT_EQ(r->substr(32, 2), le16(static_cast<std::int16_t>(quadro)));
    }
}

}  // namespace
}  // namespace tavix

namespace tavix {
namespace {

TEST(SonsDoPrograma, TheFourCuesAreShort16BitWavs) {
    for (const char* c : {"entrou", "pronto", "chat", "convite"}) {
        SCOPED_TRACE(c);
        const std::string w = teste::ler_arquivo(fs::path(TAVIX_TESTS_DIR) / ".." / "assets" / "sons" / (std::string(c) + ".wav"));
        auto r = sons::detail::escalar(w, 100);
        ASSERT_TRUE(r) << "not a 16-bit PCM WAV";
        // Scaling the result again must give the same bytes, header included.
        EXPECT_EQ(*r, sons::detail::escalar(*r, 100).value()) << "volume 100 keeps every sample";
        const auto canais = static_cast<unsigned char>(w[22]);
        const std::uint32_t taxa = static_cast<unsigned char>(w[24]) | static_cast<unsigned char>(w[25]) << 8 |
                                   static_cast<unsigned char>(w[26]) << 16;
        // Length is the data after the 44-byte header divided by bytes per second: 8820 bytes of
        // mono at 44100 Hz last 0.1 s.
        const double segundos = static_cast<double>(r->size() - 44) / (2.0 * canais * taxa);
        EXPECT_GT(segundos, 0.02);
        EXPECT_LT(segundos, 0.5);
    }
}

}  // namespace
}  // namespace tavix
