#pragma once
// Lucide icons (static SVG files in the assets' "icones" folder) drawn in any colour: the files
// paint with currentColor, replaced by the colour asked for before Qt's SVG renderer draws them.
// The interface's older names are aliases of Lucide file names. Colours are token values, opaque
// hex or rgba(r,g,b,a). Nothing here raises: a missing icon is empty text, a transparent pixmap
// and an icon that shows nothing. GUI thread only; the caches have no lock.
#include <QByteArray>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <map>
#include <optional>
#include <string>

#include "ui_qt/theme/tokens.hpp"

namespace tavix::ui::icones {

// Alias -> Lucide file name without ".svg".
extern const std::map<QString, QString> APELIDOS;

// The SVG text of an icon with its colour applied; empty for a missing icon.
QByteArray svg(const QString& nome, const QString& cor = tokens::TEXTO_3);

// A square pixmap of `tam` logical pixels at the primary screen's pixel ratio.
QPixmap pixmap(const QString& nome, const QString& cor = tokens::TEXTO_3,
               int tam = tokens::ICONE_BOTAO);

struct OpcoesIcone {
    int tam = tokens::ICONE_BOTAO;
    std::optional<QString> cor_ativa;
    int folga = 0;  // transparent logical px added on the right
};

// An icon with a normal and a disabled state, and optionally an active colour.
QIcon icone(const QString& nome, const QString& cor = tokens::TEXTO_3, const OpcoesIcone& opcoes = {});

// Path of a recoloured SVG file for a stylesheet `image:`, or empty text. The files live in a
// folder private to this user: $XDG_RUNTIME_DIR/tavix, else tavix-<uid> in the temporary
// folder, else (that name taken by something else) a folder made with mkdtemp.
QString arquivo_temporario(const QString& nome, const QString& cor, int tam = 16);

namespace detail {
// The private folder the stylesheet files go to (created on first use), or empty.
QString pasta_privada();
// How many SVG files were read from disk, and how many pixmaps were rendered.
int leituras();
int renderizacoes();
}  // namespace detail

}  // namespace tavix::ui::icones
