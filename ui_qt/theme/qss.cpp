/*
 * Builds the application's whole Qt stylesheet as one string from the design tokens. `gerar` first
 * obtains the icon files, gradients and borders that several rules share, then appends rules to a
 * `Folha` section by section and returns its text. Precedence follows Qt's style sheet rules: an
 * id outranks a property or state, which outranks a plain type, and between equal weights the
 * later rule wins. The order of the calls is therefore part of the result. Widgets are matched by
 * class, object name and dynamic property, so those names must agree with the ones set on the
 * widgets.
 */
#include "ui_qt/theme/qss.hpp"

#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/tokens.hpp"

namespace tavix::ui::qss {

namespace {

using namespace tavix::ui::tokens;

// "0.50" for 1 of 2: whole hundredths, so no locale can put a comma in it.
QString parada(std::size_t i, std::size_t n) {
    // Adding half the divisor rounds to the nearest hundredth. With four colours, `i` from 0 to 3
    // gives 0, 33, 67 and 100, written "0.00", "0.33", "0.67" and "1.00". A single colour takes
    // the stop 0.00, which also avoids dividing by zero.
    const std::size_t centesimos = n > 1 ? (i * 100 + (n - 1) / 2) / (n - 1) : 0;
    return QString::number(centesimos / 100) + u'.' +
           QString::number(centesimos % 100).rightJustified(2, u'0');
}

// Collects the rules in call order. Nothing is merged or checked: a repeated selector adds a
// second block, and Qt settles the conflict.
class Folha {
public:
    void regra(const QString& seletor, const QString& corpo) {
        texto_ += seletor;
        texto_ += QStringLiteral(" { ");
        texto_ += corpo;
        texto_ += QStringLiteral(" }\n");
    }
    QString texto() const { return texto_; }

private:
    QString texto_;
};

// Makes a QString of a token so that it can be joined to literals with "+"; two plain character
// pointers cannot be added.
QString c(const char* cor) { return QString::fromUtf8(cor); }

}  // namespace

// Runs left to right across the box being painted, whatever its width, because the coordinates are
// fractions from 0 to 1. Two colours land on stops 0.00 and 1.00.
QString gradiente(std::span<const char* const> cores) {
    QString g = QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0");
    for (std::size_t i = 0; i < cores.size(); ++i)
        g += QStringLiteral(", stop:") + parada(i, cores.size()) + u' ' + c(cores[i]);
    return g + u')';
}

// Besides building text this writes two icon files, so it needs the GUI thread as `icones` does.
// The result depends on the tokens and on whether those files could be made.
QString gerar() {
    // Either path may be empty when no file could be written; the rules that use them then leave
    // the image out, since a url with no path would name nothing.
    const QString seta = icones::arquivo_temporario(QStringLiteral("seta"), c(TEXTO_3), 16);
    const QString marca = icones::arquivo_temporario(QStringLiteral("check"), c(TEXTO), 14);
    const QString cta = gradiente(CTA), cta_h = gradiente(CTA_HOVER),
                  cta_p = gradiente(CTA_PRESSIONADO), badge = gradiente(BADGE);
    const QString borda = QStringLiteral("1px solid ") + c(BORDA);
    const QString borda_suave = QStringLiteral("1px solid ") + c(BORDA_SUAVE);
    // One pixel thicker than the resting borders. Focus rules that set a padding take that pixel
    // back, 18 to 17, 14 to 13 and 12 to 11, so the text does not move sideways. A new width here
    // needs new paddings there.
    const QString foco = QStringLiteral("2px solid ") + c(ANEL_FOCO);

    Folha f;
    // 1. Base.
    f.regra("QWidget", QStringLiteral("background: %1; color: %2; font-family: \"%3\", \"%4\"; "
                                      "font-size: 14px;")
                           .arg(c(FUNDO), c(TEXTO), c(FONTE), c(FONTE_RESERVA)));
    // The QWidget rule gives every widget the page background; without this exception a label on a
    // card would show as a darker box.
    f.regra("QLabel, QCheckBox, QRadioButton", "background: transparent;");
    f.regra("#linha", "background: transparent;");

    // 2. Title bar.
    f.regra("#barraTitulo", "background: " + c(FUNDO) + "; border-bottom: " + borda_suave + ";");
    f.regra("#tituloJanela", "color: " + c(TEXTO_3) + "; font-size: 12px; font-weight: 500;");
    f.regra("QPushButton#btnJanela, QPushButton#btnFechar",
            "background: transparent; border: none; border-radius: 0px; padding: 0px; "
            "min-width: 46px; max-width: 46px; min-height: 36px;");
    // The id rule above makes the background transparent and outranks the general
    // QPushButton:hover, so these two buttons need hover rules with their ids.
    f.regra("QPushButton#btnJanela:hover", "background: " + c(CAMADA_ATIVA) + ";");
    f.regra("QPushButton#btnFechar:hover", "background: " + c(ERRO) + ";");

    // 3. Sidebar.
    f.regra("#sidebar", "background: " + c(SUPERFICIE_1) + "; border-right: " + borda_suave + ";");
    f.regra("#logoSub", "color: " + c(TEXTO_3) +
                            "; font-size: 11px; font-weight: 600; letter-spacing: 2px;");
    f.regra("#rodapeLateral", "background: transparent; border-top: " + borda_suave + ";");
    f.regra("#rodapeTexto", "color: " + c(TEXTO_3) + "; font-size: 12px; font-weight: 400;");
    f.regra("#rodapeForte", "color: " + c(TEXTO_2) + "; font-size: 13px; font-weight: 500;");
    f.regra("#versaoRodape", "color: " + c(TEXTO_3) + "; font-size: 12px;");

    // 4. Typography.
    f.regra("QLabel#saudacao, QLabel#tituloTela",
            "font-size: 28px; font-weight: 700; color: " + c(TEXTO) + ";");
    f.regra("QLabel#tituloSecao", "font-size: 20px; font-weight: 700; color: " + c(TEXTO) + ";");
    f.regra("QLabel#subtitulo", "font-size: 14px; color: " + c(TEXTO_3) + ";");
    f.regra("QLabel#secao", "font-size: 16px; font-weight: 600; color: " + c(TEXTO) + ";");
    f.regra("QLabel#rotulo", "font-size: 14px; font-weight: 500; color: " + c(TEXTO) + ";");
    f.regra("QLabel#apoio, QLabel#explicacao", "font-size: 13px; color: " + c(TEXTO_3) + ";");
    f.regra("QLabel#valor", "font-size: 13px; font-weight: 600; color: " + c(TEXTO) + ";");
    f.regra("QLabel#chave", "font-size: 13px; color: " + c(TEXTO_3) + ";");
    f.regra("QLabel#ok", "color: " + c(SUCESSO_TEXTO) + "; font-weight: 600; font-size: 13px;");
    f.regra("QLabel#alerta", "color: " + c(AVISO) + "; font-size: 13px;");
    f.regra("QLabel#erro", "color: " + c(ERRO_TEXTO) + "; font-size: 13px;");
    f.regra("QLabel#pendente", "color: " + c(AVISO) + "; font-size: 13px;");
    // Values of the `tom` property and their colours. A label whose `tom` changes after it was
    // styled must be polished again, because Qt does not re-evaluate property selectors by itself.
    const std::pair<const char*, const char*> tons[] = {
        {"apoio", TEXTO_3}, {"normal", TEXTO}, {"suave", TEXTO_2},        {"ok", SUCESSO_TEXTO},
        {"aviso", AVISO},   {"erro", ERRO_TEXTO}, {"destaque", VIOLETA_TEXTO},
    };
    // A tone wins over the colour of the label's own kind: an id outranks an attribute, so each
    // tone is also written with every label id that carries a colour.
    const char* const rotulos_com_cor[] = {"apoio",  "explicacao", "chave",      "valor",
                                           "rotulo", "subtitulo",  "secao",      "ok",
                                           "alerta", "erro",       "pendente",   "tabelaNome",
                                           "tabelaColuna", "tituloSecao", "rodapeTexto"};
    // Each tone becomes one rule with 16 selectors: the bare property and one for each of the 15
    // ids. For "ok" it begins QLabel[tom="ok"], QLabel#apoio[tom="ok"]. An id together with a
    // property outranks the id alone, so this also beats #tabelaNome and #tabelaColuna, which are
    // written later.
    for (const auto& [tom, cor] : tons) {
        QStringList seletores{QStringLiteral("QLabel[tom=\"%1\"]").arg(c(tom))};
        for (const char* id : rotulos_com_cor)
            seletores << QStringLiteral("QLabel#%1[tom=\"%2\"]").arg(c(id), c(tom));
        // Only the colour is set; size and weight still come from the label's id.
        f.regra(seletores.join(QStringLiteral(", ")), "color: " + c(cor) + ";");
    }
    f.regra("#separador", "background: " + c(BORDA_SUAVE) + "; border: none;");
    // The bottom border must follow the `border` shorthand, which would otherwise reset it to one
    // pixel.
    f.regra("#tecla", "background: " + c(SUPERFICIE_3) + "; color: " + c(TEXTO) + "; border: " +
                          borda + "; border-bottom: 2px solid " + c(BORDA_FORTE) +
                          "; border-radius: 6px; padding: 2px 8px; font-size: 11px; "
                          "font-weight: 600;");
    f.regra("#capaVazia", "background: " + c(SUPERFICIE_3) + "; border-radius: 12px; color: " +
                              c(TEXTO_3) + "; font-size: 12px;");

    // 5. Surfaces.
    f.regra("#cartao, #cartaoConsole, #tabela, #aviso",
            "background: " + c(SUPERFICIE_1) + "; border: " + borda + "; border-radius: 12px;");
    // Changes the border colour alone; the width, background and radius of the resting rule stay.
    // The other surfaces of that rule do not react to the pointer.
    f.regra("#cartao:hover, #cartaoConsole:hover", "border-color: " + c(BORDA_FORTE) + ";");
    f.regra("#cartaoGrande",
            "background: " + c(SUPERFICIE_1) + "; border: " + borda + "; border-radius: 20px;");
    f.regra("#cartaoDestaque", "background: " + c(VIOLETA_FUNDO) + "; border: 1px solid " +
                                   c(VIOLETA_BORDA) + "; border-radius: 12px;");
    f.regra("#cartaoVerde", "background: " + c(SUCESSO_FUNDO) +
                                "; border: 1px solid rgba(34,197,94,0.35); border-radius: 12px;");
    f.regra("#avisoErro", "background: " + c(ERRO_FUNDO) +
                              "; border: 1px solid rgba(220,38,38,0.45); border-radius: 12px;");
    f.regra("#hero", "border-radius: 20px; background: " + c(SUPERFICIE_1) + ";");
    f.regra("#dialogo, #sobreposicaoCartao",
            "background: " + c(SUPERFICIE_3) + "; border: " + borda + "; border-radius: 16px;");
    f.regra("#grupoConfig", "background: transparent; border: none;");
    f.regra("#linhaConfig", "background: transparent; border-bottom: " + borda_suave + ";");
    f.regra("#gradeChaveValor",
            "background: " + c(SUPERFICIE_1) + "; border: " + borda + "; border-radius: 12px;");
    f.regra("#tabelaCabecalho", "background: transparent; border-bottom: " + borda + ";");
    f.regra("#tabelaColuna", "color: " + c(TEXTO_3) + "; font-size: 12px; font-weight: 600;");
    f.regra("#tabelaLinha", "background: transparent; border-bottom: " + borda_suave + ";");
    f.regra("#tabelaLinha:hover", "background: " + c(CAMADA_HOVER) + ";");
    f.regra("#tabelaNome", "font-size: 14px; font-weight: 500; color: " + c(TEXTO) + ";");
    // The property outranks the plain QComboBox rule even though that one comes later. The hover,
    // focus and disabled rules of the fields weigh the same as this one and are written later, so
    // they still replace its colours.
    f.regra("QComboBox[personalizado=\"true\"]",
            "color: " + c(VIOLETA_TEXTO) + "; border-color: " + c(VIOLETA_BORDA) + ";");

    // 6. Buttons.
    f.regra("QPushButton", "background: " + c(CAMADA_HOVER) + "; border: " + borda +
                               "; border-radius: 20px; padding: 0px 18px; min-height: 38px; "
                               "color: " + c(TEXTO) + "; font-size: 14px; font-weight: 500; "
                               // The focus ring is the rounded border: no square box inside.
                               "outline: none;");
    f.regra("QPushButton:hover",
            "background: " + c(CAMADA_ATIVA) + "; border-color: " + c(BORDA_FORTE) + ";");
    // A pressed button is also hovered and both rules weigh the same, so this one has to come
    // after the hover rule. Disabled and focus follow for the same reason.
    f.regra("QPushButton:pressed", "background: rgba(255,255,255,0.03);");
    f.regra("QPushButton:disabled", "color: " + c(DESABILITADO) +
                                        "; background: transparent; border-color: " +
                                        c(BORDA_SUAVE) + ";");
    // The text stays where it was: 2 + 17 pixels equal the resting 1 + 18.
    f.regra("QPushButton:focus", "border: " + foco + "; padding: 0px 17px;");
    const QString primarios = "QPushButton#primario, QPushButton#confirmar, QPushButton#jogar";
    // Adds a state to each selector of a list, because a state written after the whole list would
    // apply only to the last one. "QPushButton#destrutivo, QPushButton#sair" with ":hover" becomes
    // "QPushButton#destrutivo:hover, QPushButton#sair:hover". The separator must be exactly a
    // comma and one space.
    auto em = [](const QString& seletores, const QString& estado) {
        QStringList partes = seletores.split(QStringLiteral(", "));
        for (QString& p : partes) p += estado;
        return partes.join(QStringLiteral(", "));
    };
    // The transparent border keeps the one-pixel frame of the other buttons, so a focus ring can
    // replace it without changing the horizontal measure.
    f.regra(primarios, "background: " + cta +
                           "; border: 1px solid transparent; color: #FFFFFF; font-weight: 600;");
    f.regra(em(primarios, ":hover"), "background: " + cta_h + ";");
    f.regra(em(primarios, ":pressed"), "background: " + cta_p + ";");
    // Needed with the ids: the gradient above outranks the general QPushButton:disabled and would
    // otherwise stay on a disabled button.
    f.regra(em(primarios, ":disabled"), "background: " + c(CAMADA_HOVER) + "; color: " +
                                            c(DESABILITADO) + "; border-color: " +
                                            c(BORDA_SUAVE) + ";");
    f.regra(em(primarios, ":focus"), "border: 2px solid #FFFFFF; padding: 0px 17px;");
    // Weighs the same as the shared primary rule and comes later, so it changes the size and keeps
    // the gradient. 46 pixels plus two borders make 48, and a radius of 24 rounds the ends fully.
    f.regra("QPushButton#jogar",
            "min-height: 46px; border-radius: 24px; padding: 0px 28px; font-size: 15px;");
    f.regra("QPushButton#ghost",
            "background: transparent; border: 1px solid transparent; color: " + c(TEXTO_3) + ";");
    f.regra("QPushButton#ghost:hover",
            "color: " + c(TEXTO) + "; background: " + c(CAMADA_HOVER) + ";");
    // Repeats the ring because the transparent border of #ghost outranks the general focus rule.
    // The padding of 17 pixels still comes from that general rule, since #ghost sets none.
    f.regra("QPushButton#ghost:focus", "border: " + foco + ";");
    const QString destrutivos = "QPushButton#destrutivo, QPushButton#sair";
    f.regra(destrutivos, "background: " + c(ERRO) +
                             "; border: 1px solid transparent; color: #FFFFFF; font-weight: 600;");
    f.regra(em(destrutivos, ":hover"), "background: " + c(ERRO_HOVER) + ";");
    // Equal minimum and maximum fix the size: 34 pixels plus two borders make 36, so a radius of
    // 18 gives a circle.
    const QString icones_b = "QPushButton#iconeTopo, QPushButton#botaoIcone, QPushButton#botaoMais";
    f.regra(icones_b, "background: transparent; border: 1px solid transparent; "
                      "border-radius: 18px; padding: 0px; min-width: 34px; max-width: 34px; "
                      "min-height: 34px; max-height: 34px;");
    f.regra(em(icones_b, ":hover"), "background: " + c(CAMADA_ATIVA) + ";");
    f.regra(em(icones_b, ":focus"), "border: " + foco + ";");
    // 30 pixels plus two borders make 32, so a radius of 16 gives fully rounded ends.
    const QString chips = "QPushButton#chip, QPushButton#aba, QPushButton#abaCatalogo";
    f.regra(chips, "background: transparent; border: " + borda +
                       "; border-radius: 16px; padding: 0px 14px; min-height: 30px; color: " +
                       c(TEXTO_3) + "; font-size: 13px; font-weight: 500;");
    f.regra(em(chips, ":hover"), "color: " + c(TEXTO) + "; background: " + c(CAMADA_HOVER) + ";");
    // Written after the chips' hover rule, which weighs the same, so a checked chip keeps this
    // look under the pointer. #aba is left out because its checked state has the gradient.
    f.regra("QPushButton#chip:checked, QPushButton#abaCatalogo:checked",
            "background: " + c(CAMADA_ATIVA) + "; border-color: " + c(BORDA_FORTE) +
                "; color: " + c(TEXTO) + ";");
    f.regra("QPushButton#aba:checked", "background: " + cta +
                                           "; border-color: transparent; color: #FFFFFF; "
                                           "font-weight: 600;");
    // Two states outrank one, so this wins over both #aba:checked and #aba:hover and gives the
    // checked tab its own hover gradient.
    f.regra("QPushButton#aba:checked:hover", "background: " + cta_h + "; color: #FFFFFF;");
    // Placed after the checked rules so that the ring also shows on a checked chip; 2 + 13 pixels
    // equal the resting 1 + 14.
    f.regra(em(chips, ":focus"), "border: " + foco + "; padding: 0px 13px;");

    // 7. Fields.
    f.regra("QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox",
            "background: " + c(SUPERFICIE_1) + "; border: " + borda +
                "; border-radius: 12px; padding: 0px 12px; min-height: 38px; color: " + c(TEXTO) +
                "; selection-background-color: " + c(VIOLETA) + "; selection-color: #FFFFFF;");
    f.regra("QLineEdit:hover, QComboBox:hover", "border-color: " + c(BORDA_FORTE) + ";");
    // Follows the hover rule so that a focused field keeps its ring under the pointer. 2 + 11
    // pixels equal the resting 1 + 12.
    f.regra("QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus",
            "border: " + foco + "; padding: 0px 11px;");
    f.regra("QLineEdit:disabled, QComboBox:disabled",
            "color: " + c(DESABILITADO) + "; border-color: " + c(BORDA_SUAVE) +
                "; background: transparent;");
    f.regra("QLineEdit#busca", "padding-left: 38px;");
    // The id rule above outranks QLineEdit:focus, so its left padding would stay at 38 beside the
    // thicker border. With 37 the text starts 39 pixels in, focused or not.
    f.regra("QLineEdit#busca:focus", "padding-left: 37px;");
    f.regra("QComboBox::drop-down", "border: none; width: 30px;");
    // The path is quoted because a folder name may hold spaces. Without a file the rule still
    // fixes the arrow's size.
    f.regra("QComboBox::down-arrow",
            (seta.isEmpty() ? QString() : "image: url(\"" + seta + "\"); ") +
                "width: 16px; height: 16px;");
    // The arrow file has one fixed colour, so a disabled box hides it instead of showing it at
    // full strength.
    f.regra("QComboBox::down-arrow:disabled", "image: none;");
    // Styles the list that drops down. It is matched as a descendant of the combo box, so other
    // item views keep their own look.
    f.regra("QComboBox QAbstractItemView",
            "background: " + c(SUPERFICIE_3) + "; border: " + borda +
                "; border-radius: 8px; selection-background-color: " + c(CAMADA_ATIVA) +
                "; selection-color: " + c(TEXTO) + "; color: " + c(TEXTO) +
                "; padding: 4px; outline: none;");
    f.regra("QTextEdit, QPlainTextEdit, #chatTexto",
            "background: " + c(SUPERFICIE_1) + "; border: " + borda +
                "; border-radius: 12px; padding: 8px; color: " + c(TEXTO) + ";");
    f.regra("QCheckBox, QRadioButton", "color: " + c(TEXTO_2) + "; spacing: 10px;");
    f.regra("QCheckBox::indicator, QRadioButton::indicator",
            "width: 18px; height: 18px; border: 1px solid " + c(BORDA_FORTE) +
                "; background: " + c(SUPERFICIE_1) + ";");
    f.regra("QCheckBox::indicator", "border-radius: 4px;");
    f.regra("QRadioButton::indicator", "border-radius: 9px;");
    f.regra("QCheckBox::indicator:hover, QRadioButton::indicator:hover",
            "border-color: " + c(VIOLETA_TEXTO) + ";");
    // The violet fill marks the checked state even when the tick's file is missing.
    f.regra("QCheckBox::indicator:checked",
            "background: " + c(VIOLETA) + "; border-color: " + c(VIOLETA) + ";" +
                (marca.isEmpty() ? QString() : " image: url(\"" + marca + "\");"));
    // Draws the dot with a gradient, so no image file is needed: white up to 35% of the radius, a
    // soft edge up to 45%, then violet to the rim.
    f.regra("QRadioButton::indicator:checked",
            "background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.5, fy:0.5, "
            "stop:0 #FFFFFF, stop:0.35 #FFFFFF, stop:0.45 " + c(VIOLETA) + ", stop:1 " +
                c(VIOLETA) + "); border-color: " + c(VIOLETA) + ";");
    f.regra("QCheckBox:focus, QRadioButton:focus", "color: " + c(TEXTO) + ";");
    f.regra("QCheckBox::indicator:focus, QRadioButton::indicator:focus", "border: " + foco + ";");
    f.regra("QCheckBox:disabled, QRadioButton:disabled", "color: " + c(DESABILITADO) + ";");

    // 8. Progress bars.
    f.regra("QProgressBar", "background: " + c(CAMADA_ATIVA) +
                                "; border: none; border-radius: 2px; min-height: 4px; "
                                "max-height: 4px; text-align: center; color: transparent;");
    // The radius matches the groove's, half of its 4 pixels. The groove's text colour is
    // transparent, so no percentage shows over the bar.
    f.regra("QProgressBar::chunk", "background: " + cta + "; border-radius: 2px;");

    // 9. Former footer.
    f.regra("#rodape", "background: " + c(FUNDO) + "; border-top: " + borda_suave + ";");

    // 10. Scrolling.
    f.regra("QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget",
            "border: none; background: transparent;");
    // Of the 10 pixels, one on each side is margin, which leaves a handle 8 pixels wide; its
    // radius of 4 rounds the ends fully.
    f.regra("QScrollBar:vertical",
            "background: transparent; width: 10px; margin: 2px 1px 2px 1px; border: none;");
    // The minimum length keeps the handle large enough to grab in a very long page.
    f.regra("QScrollBar::handle:vertical",
            "background: " + c(CAMADA_ATIVA) + "; border-radius: 4px; min-height: 36px;");
    f.regra("QScrollBar::handle:vertical:hover", "background: " + c(BORDA_FORTE) + ";");
    f.regra("QScrollBar:horizontal",
            "background: transparent; height: 10px; margin: 1px 2px 1px 2px; border: none;");
    f.regra("QScrollBar::handle:horizontal",
            "background: " + c(CAMADA_ATIVA) + "; border-radius: 4px; min-width: 36px;");
    // Zero sizes remove the arrow buttons at both ends, in vertical and horizontal bars alike.
    f.regra("QScrollBar::add-line, QScrollBar::sub-line", "width: 0px; height: 0px; border: none;");
    f.regra("QScrollBar::add-page, QScrollBar::sub-page", "background: transparent;");

    // 11. Tooltips, menus, dialogs and lists.
    f.regra("QToolTip", "background: " + c(SUPERFICIE_3) + "; color: " + c(TEXTO) + "; border: " +
                            borda + "; padding: 6px 8px; border-radius: 8px; font-size: 13px;");
    f.regra("QMenu", "background: " + c(SUPERFICIE_3) + "; border: " + borda +
                         "; border-radius: 12px; padding: 6px;");
    f.regra("QMenu::item", "padding: 8px 18px 8px 12px; border-radius: 8px; color: " + c(TEXTO) +
                               ";");
    f.regra("QMenu::item:selected", "background: " + c(CAMADA_ATIVA) + ";");
    f.regra("QMenu::item:disabled", "color: " + c(DESABILITADO) + ";");
    f.regra("QMenu::icon", "padding-left: 8px;");
    f.regra("QMenu::separator",
            "height: 1px; background: " + c(BORDA_SUAVE) + "; margin: 6px 4px;");
    // A menu with this property shows its items in the error colour; the property outranks the
    // plain QMenu::item rule.
    f.regra("QMenu[destrutivo=\"true\"]::item", "color: " + c(ERRO_TEXTO) + ";");
    f.regra("QMessageBox, QProgressDialog, QFileDialog, QInputDialog",
            "background: " + c(SUPERFICIE_3) + ";");
    f.regra("QMessageBox QLabel", "color: " + c(TEXTO) + "; font-size: 14px;");
    // Gives short answers such as "OK" the same minimum width as their neighbours; the rest comes
    // from the general button rules.
    f.regra("QMessageBox QPushButton, QProgressDialog QPushButton, QInputDialog QPushButton",
            "min-width: 88px;");
    f.regra("QListWidget", "background: " + c(SUPERFICIE_1) + "; border: " + borda +
                               "; border-radius: 12px; padding: 4px; color: " + c(TEXTO) +
                               "; outline: none;");
    f.regra("QListWidget::item", "padding: 8px; border-radius: 8px;");
    f.regra("QListWidget::item:hover", "background: " + c(CAMADA_HOVER) + ";");
    f.regra("QListWidget::item:selected",
            "background: " + c(CAMADA_ATIVA) + "; color: " + c(TEXTO) + ";");

    // 12. Badges.
    const QString selo = QStringLiteral(
        "border-radius: 6px; padding: 2px 8px; font-size: 11px; font-weight: 600;");
    f.regra("QLabel#selo, QLabel#seloAnfitriao, QLabel#estadoAguardando, QLabel#estadoReconectando",
            "background: " + c(CAMADA_HOVER) + "; border: " + borda + "; color: " + c(TEXTO_2) +
                "; " + selo);
    f.regra("QLabel#tag, QLabel#estadoPartida, QLabel#seloControle",
            "background: " + c(VIOLETA_FUNDO) + "; border: 1px solid " + c(VIOLETA_BORDA) +
                "; color: " + c(VIOLETA_TEXTO) + "; " + selo);
    f.regra("QLabel#seloOk, QLabel#estadoPronto",
            "background: " + c(SUCESSO_FUNDO) + "; border: 1px solid rgba(34,197,94,0.35); color: " +
                c(SUCESSO_TEXTO) + "; " + selo);
    f.regra("QLabel#seloAviso, QLabel#estadoAfk",
            "background: " + c(AVISO_FUNDO) + "; border: 1px solid rgba(250,204,21,0.35); color: " +
                c(AVISO) + "; " + selo);
    f.regra("QLabel#seloErro", "background: " + c(ERRO_FUNDO) +
                                   "; border: 1px solid rgba(220,38,38,0.45); color: " +
                                   c(ERRO_TEXTO) + "; " + selo);
    // Does not use `selo`: these are smaller, with tighter corners, and the gradient takes the
    // place of a border.
    f.regra("QLabel#seloBeta, QLabel#seloNovo, QLabel#seloAdm",
            "background: " + badge + "; border: none; border-radius: 4px; padding: 1px 6px; "
                                     "color: #FFFFFF; font-size: 10px; font-weight: 700; "
                                     "letter-spacing: 1px;");
    // A radius of half the 18 pixel minimum height rounds the ends, and the side padding lets the
    // badge widen with the number.
    f.regra("QLabel#contadorNaoLidas",
            "background: " + c(VIOLETA) + "; border: none; border-radius: 9px; padding: 0px 6px; "
                                          "min-height: 18px; color: #FFFFFF; font-size: 11px; "
                                          "font-weight: 700;");

    // 13. Online play.
    f.regra("#codigoSala", "font-family: \"Consolas\", \"Cascadia Mono\", monospace; "
                           "font-size: 26px; font-weight: 700; letter-spacing: 6px; color: " +
                               c(TEXTO) + ";");
    f.regra("#avatar", "font-size: 22px;");
    f.regra("#avatarGrande", "font-size: 40px;");
    f.regra("#numeroGrande", "font-size: 24px; font-weight: 700; color: " + c(TEXTO) + ";");
    // The avatar buttons show an emoji and nothing else: with the system's colour emoji face
    // named first, Qt finds the glyph there instead of walking every fallback font for it (tens
    // of ms the first time in a process). Without that face, the base families follow as usual.
    f.regra("QPushButton#avatarOpcao",
            QStringLiteral("font-family: \"Noto Color Emoji\", \"%1\", \"%2\"; "
                           "font-size: 22px; padding: 6px; min-width: 44px; min-height: 44px; "
                           "border-radius: 12px;")
                .arg(c(FONTE), c(FONTE_RESERVA)));
    // The id and state outrank the resting #avatarOpcao rule, so only border and background change
    // and the emoji keeps its font and size.
    f.regra("QPushButton#avatarOpcao:checked",
            "border: 2px solid " + c(VIOLETA) + "; background: " + c(VIOLETA_FUNDO) + ";");

    // 14. Controller focus: a property, so a mouse click never lights it.
    f.regra("*[navFoco=\"true\"]", QStringLiteral("border: %1px solid %2;")
                                       .arg(ANEL_FOCO_LARGURA)
                                       .arg(c(ANEL_FOCO)));
    // The text names the icon files by path, so they must still exist when Qt loads the images for
    // this sheet.
    return f.texto();
}

}  // namespace tavix::ui::qss
