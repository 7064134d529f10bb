#pragma once
// The launcher's visual values: colours, type roles, spacing, radii, control sizes and motion
// durations. Everything that styles or paints reads them from here; nothing changes them at
// run time (the interface is dark only). Opaque colours are "#RRGGBB"; translucent ones are
// "rgba(r,g,b,a)" with the alpha as a decimal fraction, which QColor does not read: painted
// code converts them with qcor. A gradient is an ordered list of opaque colours spread evenly
// from the first stop to the last. Plain constants, no Qt: safe from any thread.
#include <array>
#include <map>
#include <string>
#include <string_view>

namespace tavix::ui::tokens {

// Surfaces, layers and text.
inline constexpr char FUNDO[] = "#0A0A0A";
inline constexpr char SUPERFICIE_1[] = "#111111";
inline constexpr char SUPERFICIE_2[] = "#121212";
inline constexpr char SUPERFICIE_3[] = "#151515";
inline constexpr char CAMADA_HOVER[] = "rgba(255,255,255,0.05)";
inline constexpr char CAMADA_ATIVA[] = "rgba(255,255,255,0.10)";
inline constexpr char TEXTO[] = "#FFFFFF";
inline constexpr char TEXTO_2[] = "#D4D4D8";
inline constexpr char TEXTO_3[] = "#A1A1AA";
inline constexpr char TEXTO_4[] = "#71717A";
inline constexpr char DESABILITADO[] = "#52525B";

// Borders, accent and focus.
inline constexpr char BORDA[] = "rgba(255,255,255,0.10)";
inline constexpr char BORDA_SUAVE[] = "rgba(255,255,255,0.08)";
inline constexpr char BORDA_FORTE[] = "rgba(255,255,255,0.20)";
inline constexpr char BORDA_SOLIDA[] = "#282828";
inline constexpr char VIOLETA_TEXTO[] = "#C4B5FD";
inline constexpr char VIOLETA_FUNDO[] = "rgba(124,58,237,0.20)";
inline constexpr char VIOLETA_BORDA[] = "rgba(139,92,246,0.20)";
inline constexpr char VIOLETA[] = "#8B5CF6";
inline constexpr char ANEL_FOCO[] = "rgba(139,92,246,0.65)";
inline constexpr int ANEL_FOCO_LARGURA = 3;

// Gradients, first colour to last.
using Gradiente3 = std::array<const char*, 3>;
using Gradiente2 = std::array<const char*, 2>;
inline constexpr Gradiente3 CTA{"#F97316", "#EC4899", "#8B5CF6"};
inline constexpr Gradiente3 CTA_HOVER{"#FB8A3C", "#F065AB", "#9D74F8"};
inline constexpr Gradiente3 CTA_PRESSIONADO{"#E0620C", "#D63A86", "#7A48E8"};
inline constexpr Gradiente2 BADGE{"#8B5CF6", "#EC4899"};

// Semantic colours and scrims.
inline constexpr char SUCESSO[] = "#22C55E";
inline constexpr char SUCESSO_TEXTO[] = "#4ADE80";
inline constexpr char SUCESSO_FUNDO[] = "rgba(34,197,94,0.12)";
inline constexpr char AVISO[] = "#FACC15";
inline constexpr char AVISO_FUNDO[] = "rgba(250,204,21,0.12)";
inline constexpr char ERRO[] = "#DC2626";
inline constexpr char ERRO_TEXTO[] = "#F87171";
inline constexpr char ERRO_FUNDO[] = "rgba(220,38,38,0.14)";
inline constexpr char ERRO_HOVER[] = "#EF4444";
inline constexpr const char* INFO = VIOLETA_TEXTO;
inline constexpr char SCRIM[] = "rgba(0,0,0,0.70)";
inline constexpr char SCRIM_CAPA[] = "rgba(0,0,0,0.40)";

// Font families.
inline constexpr char FONTE[] = "Space Grotesk";
inline constexpr char FONTE_TITULO_JOGO[] = "Inter";
inline constexpr std::array<const char*, 2> FONTES_DISPLAY{"Tomato Grotesk", "Schibsted Grotesk"};
inline constexpr char FONTE_RESERVA[] = "Segoe UI";

// A type role: size in px, weight on the 100-900 scale, absolute letter spacing in px.
struct Tipo {
    int tamanho;
    int peso;
    double espacamento;
};
inline const std::map<std::string, Tipo, std::less<>> TIPO{
    {"pagina", {28, 700, -0.4}}, {"secao", {20, 700, -0.2}}, {"subtitulo", {16, 600, 0}},
    {"corpo", {14, 400, 0}},     {"meta", {13, 400, 0}},     {"legenda", {12, 600, 0}},
    {"badge", {11, 600, 0.4}},   {"jogo", {14, 800, 0}},
};

// Spacing scale, read by position.
inline constexpr std::array<int, 10> ESPACO{4, 6, 8, 12, 16, 20, 24, 32, 48, 64};

// Layout, radii, control sizes (px) and motion (ms).
inline constexpr int MARGEM_PAGINA = 32;
inline constexpr int GAP_SECAO = 32;
inline constexpr int GAP_GRADE = 16;
inline constexpr int RAIO_PILULA = 9999;
inline constexpr int RAIO_CARD_GRANDE = 20;
inline constexpr int RAIO_DIALOGO = 16;
inline constexpr int RAIO_CAMPO = 12;
inline constexpr int RAIO_TOOLTIP = 8;
inline constexpr int RAIO_TAG = 6;
inline constexpr int RAIO_MICRO = 4;
inline constexpr int ALTURA_BOTAO = 40;
inline constexpr int ALTURA_CTA = 48;
inline constexpr int ALTURA_CAMPO = 40;
inline constexpr int ALTURA_BOTAO_ICONE = 36;
inline constexpr int ALTURA_NAV = 40;
inline constexpr int ALTURA_CHIP = 32;
inline constexpr int ICONE_NAV = 20;
inline constexpr int ICONE_BOTAO = 16;
inline constexpr int LARGURA_LATERAL = 232;
inline constexpr int CAPA_LARGURA_MIN = 160;
// Cover height over cover width (covers are 3:4 portrait).
inline constexpr double CAPA_PROPORCAO = 4.0 / 3.0;
inline constexpr int DURACAO_RAPIDA = 150;
inline constexpr int DURACAO = 200;
inline constexpr int DURACAO_LENTA = 220;

// Height of a cover `largura` px wide, cut to a whole number.
constexpr int altura_capa(int largura) { return static_cast<int>(largura * CAPA_PROPORCAO); }

}  // namespace tavix::ui::tokens
