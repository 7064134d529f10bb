#pragma once
// Helpers for the launcher's interface tests: a re-run of the test binary as a child process
// with its own environment, and the folder where screenshots for reviewers are saved.
#include <QImage>
#include <QProcessEnvironment>
#include <QString>
#include <QWidget>

namespace tavix::teste {

// Runs one test case of this binary (`filtro`, a gtest filter, disabled cases allowed) in a
// fresh process with `extras` added to the environment. Returns the exit code (-1 on a crash
// or a failure to start) and the child's standard error in `saida`.
int rodar_filho(const QString& filtro, const QProcessEnvironment& extras, QString* saida = nullptr);

// The screenshot folder under the build tree (created on demand), and a save of a widget's
// grab as "<nome>.png" there. Returns the file's path.
QString pasta_capturas();
QString salvar_captura(QWidget* w, const QString& nome);

// The colour of a pixel of an image taken at device pixel (x, y).
QColor pixel(const QImage& img, int x, int y);

}  // namespace tavix::teste
