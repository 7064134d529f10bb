#pragma once
// Legacy colour names read by older screens, mapped onto the design tokens. Every colour here
// is opaque hex (these names go straight into QColor), so translucent layers and borders
// appear composed over #111111. Red is no longer a brand colour: ACENTO is the violet.
#include "ui_qt/theme/tokens.hpp"

namespace tavix::ui::tema {

namespace t = tavix::ui::tokens;

inline constexpr const char* FUNDO = t::FUNDO;
inline constexpr const char* PAINEL = t::SUPERFICIE_1;
inline constexpr const char* CARTAO = t::SUPERFICIE_1;
inline constexpr char CARTAO_ALT[] = "#1C1C1C";
inline constexpr const char* SUPERFICIE_3 = t::SUPERFICIE_3;
inline constexpr const char* BORDA = t::BORDA_SOLIDA;
inline constexpr char BORDA_SUAVE[] = "#1F1F1F";
inline constexpr char BORDA_FORTE[] = "#3A3A3A";
inline constexpr const char* ACENTO = t::VIOLETA;
inline constexpr const char* ROXO = t::VIOLETA;
inline constexpr char ACENTO_ESC[] = "#7C3AED";
inline constexpr char ACENTO_LUZ[] = "#A78BFA";
inline constexpr char ACENTO_FUNDO[] = "#21143A";
inline constexpr const char* VIOLETA_TEXTO = t::VIOLETA_TEXTO;
inline constexpr const char* INFO = t::VIOLETA_TEXTO;
inline constexpr const char* SUCESSO = t::SUCESSO;
inline constexpr const char* SUCESSO_LUZ = t::SUCESSO_TEXTO;
inline constexpr char SUCESSO_FUNDO[] = "#0F2418";
inline constexpr const char* AVISO = t::AVISO;
inline constexpr const char* ERRO = t::ERRO;
inline constexpr const char* ERRO_TEXTO = t::ERRO_TEXTO;
inline constexpr const char* TEXTO = t::TEXTO;
inline constexpr const char* TEXTO_2 = t::TEXTO_2;
inline constexpr const char* TEXTO_3 = t::TEXTO_3;
inline constexpr const char* DESABILITADO = t::DESABILITADO;
inline constexpr const char* FONTE = t::FONTE;
inline constexpr const auto& CTA = t::CTA;
inline constexpr const auto& CTA_HOVER = t::CTA_HOVER;
inline constexpr const auto& BADGE = t::BADGE;

}  // namespace tavix::ui::tema
