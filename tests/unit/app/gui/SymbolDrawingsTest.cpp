// Every symbol the app's windows name has a drawing of its own: a name the
// painter does not know falls back to a plain dot, which reads as nothing.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <filesystem>
#include <memory>

#include "app/gui/symbols/SymbolPainter.hpp"
#include "tests/support/fakes/ReadFile.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The symbol names written in the app's sources: the QML properties that take
// a symbol (name, symbol, systemImage and the *Symbol ones) and the C++ that
// hands names to the painter (the tray and the device symbols of the model).
// A literal compared against (=== "granted") is a state, not a symbol.
QSet<QString> symbolNamesInSources() {
  const fs::path root = KESTRUNE_SOURCE_DIR;
  static const QRegularExpression property(
      QStringLiteral(R"((?:\bname|\bsymbol|\bsystemImage|Symbol)\s*:\s*([^\n;]*))"));
  static const QRegularExpression literal(
      QStringLiteral(R"re((?<![=!]=\s)(?<![=!]==\s)"([a-z][a-z0-9]*(?:\.[a-z0-9]+)*)")re"));
  // In C++: the names a symbol function returns, and the tray's QStringLiteral names.
  static const QRegularExpression cppSymbol(
      QStringLiteral(R"re((?:return|QStringLiteral\()\s*"((?:display|ipad|iphone)[a-z0-9.]*)")re"));
  QSet<QString> names;
  for (const auto& entry : fs::recursive_directory_iterator(root / "app/gui/qml")) {
    if (entry.path().extension() != ".qml") continue;
    const auto text = QString::fromStdString(test::readFile(entry.path()));
    for (auto props = property.globalMatch(text); props.hasNext();) {
      const auto expression = props.next().captured(1);
      for (auto found = literal.globalMatch(expression); found.hasNext();)
        names.insert(found.next().captured(1));
    }
  }
  for (const auto* file : {"app/gui/tray/HostTrayIcon.cpp", "host/model/HostStatusTexts.cpp"}) {
    const auto text = QString::fromStdString(test::readFile(root / file));
    for (auto found = cppSymbol.globalMatch(text); found.hasNext();) names.insert(found.next().captured(1));
  }
  // Not symbols: object names and states that share a line with one.
  for (const auto* other : {"granted", "checking", "action"}) names.remove(QString::fromLatin1(other));
  return names;
}

class SymbolDrawings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "unit_gui";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance()) application_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  // Left to static destruction, the application would outlive the Qt state it
  // tears down, and the process would crash after every test passed.
  static void TearDownTestSuite() { application_.reset(); }
  static inline std::unique_ptr<QGuiApplication> application_;
};

TEST_F(SymbolDrawings, EveryNameTheWindowsUseHasADrawingThatIsNotTheDot) {
  const auto names = symbolNamesInSources();
  // The scan itself works: it finds names of each kind of source.
  for (const auto* known :
       {"plus", "clock", "display.badge.checkmark", "iphone", "circle.dashed", "info.circle.fill"}) {
    EXPECT_TRUE(names.contains(QString::fromLatin1(known))) << known;
  }
  const auto dot = SymbolPainter::image(QStringLiteral("no.such.symbol"), 48, Qt::black);
  for (const auto& name : names) {
    EXPECT_TRUE(SymbolPainter::hasDrawing(name)) << name.toStdString();
    EXPECT_NE(SymbolPainter::image(name, 48, Qt::black), dot) << name.toStdString() << " is drawn as the dot";
  }
}

// The symbols the sheets name but no window uses yet draw too.
TEST_F(SymbolDrawings, SheetSymbolsAreDrawn) {
  const auto dot = SymbolPainter::image(QStringLiteral("no.such.symbol"), 48, Qt::black);
  for (const auto* name : {"xmark.circle.fill", "checkmark.seal.fill", "safari", "arrow.down.circle.fill",
                           "shippingbox.fill", "arrow.clockwise", "escape", "key.fill", "gearshape.2",
                           "moon.zzz.fill", "arrow.left.arrow.right", "lock.shield", "checkmark.shield.fill",
                           "clock.badge.exclamationmark", "exclamationmark.circle.fill"}) {
    const auto symbol = QString::fromLatin1(name);
    EXPECT_TRUE(SymbolPainter::hasDrawing(symbol)) << name;
    EXPECT_NE(SymbolPainter::image(symbol, 48, Qt::black), dot) << name;
  }
}

}  // namespace
}  // namespace kestrune
