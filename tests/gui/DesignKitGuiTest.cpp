/*
 * Loads a QML gallery of the design components in a real window and checks it through pixels,
 * properties and clicks. The fixture hands the QML engine an appearance object, and the tests
 * change that object to switch the palette or reduce motion while the window stays open. Colour
 * checks compare a grabbed image with palettes written out here, blending tints the way the
 * components are expected to. Text is checked only by a minimum of ink, since its exact pixels
 * depend on fonts.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "app/gui/windows/DesktopAppearance.hpp"
#include "app/gui/windows/KestruneHostApp.hpp"
#include "tests/gui/GuiProbes.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::blend;
using test::near;
using test::srgb;

// The expected colours of one appearance; name labels failures and the screenshot file, and dark
// is what the appearance is set to.
struct Palette {
  const char* name;
  bool dark;
  QColor canvas, card, hairline, accent, success, warning;
};

const Palette light{"light",
                    false,
                    srgb(0.957, 0.969, 0.988),
                    QColor(255, 255, 255),
                    srgb(0.902, 0.91, 0.925),
                    srgb(0.031, 0.341, 0.808),
                    srgb(0.024, 0.451, 0.306),
                    srgb(0.706, 0.325, 0.035)};
// The dark hairline is white at 10 % over the card, so its red part is 0.1 + 0.9 × 0.122, about
// 0.21.
const Palette dark{"dark",
                   true,
                   srgb(0.09, 0.095, 0.105),
                   srgb(0.122, 0.129, 0.145),
                   blend(QColor(255, 255, 255), 0.1, srgb(0.122, 0.129, 0.145)),
                   srgb(0.22, 0.741, 0.973),
                   srgb(0.204, 0.827, 0.54),
                   srgb(0.984, 0.749, 0.141)};

struct DesignKitFixture : ::testing::Test {
  // Declared before the engine and so destroyed after it, because the engine is given its address.
  DesktopAppearance appearance;
  QQmlApplicationEngine engine;
  QQuickWindow* window = nullptr;

  void SetUp() override {
    // Types and the appearance must be in place before the load, since the gallery's QML uses them
    // as it is created. A failed ASSERT in here keeps the test body from running.
    KestruneHostApp::registerTypes();
    KestruneHostApp::expose(engine, &appearance, nullptr, nullptr, nullptr);
    engine.load(QUrl::fromLocalFile(KESTRUNE_SOURCE_DIR "/tests/gui/DesignKitGallery.qml"));
    ASSERT_FALSE(engine.rootObjects().isEmpty());
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(test::spinUntil([&] { return window->isExposed(); }, 5s));
  }
  // Searches the whole object tree by object name and gives null when nothing matches, so names
  // used here must exist in the gallery.
  QQuickItem* item(const char* name) { return window->findChild<QQuickItem*>(name); }
  QPoint centre(const char* name) { return test::boxOf(*item(name)).center(); }
  // The palette is set before the grab, and the image is also saved under the working directory,
  // as design-kit-light.png or design-kit-dark.png, for looking at by eye.
  QImage screenshot(const Palette& palette) {
    appearance.setDark(palette.dark);
    auto image = test::grab(*window);
    QDir().mkpath("screenshots");
    image.save(QString("screenshots/design-kit-%1.png").arg(palette.name));
    return image;
  }
  // The click goes through the window at the item's centre, so it takes the same path as a user's
  // click and a disabled item can refuse it.
  void click(QQuickItem& target) {
    const QPointF at = target.mapToScene(QPointF(target.width() / 2, target.height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at.toPoint());
  }
};

TEST_F(DesignKitFixture, EachComponentDrawsThePaletteOfTheAppearance) {
  for (const auto* palette : {&light, &dark}) {
    const auto image = screenshot(*palette);
    SCOPED_TRACE(palette->name);
    // Item boxes index the image directly, which holds while one window unit is one image pixel.
    // Being an EXPECT, a wrong colour does not stop the checks after it.
    auto expectAt = [&](QPoint at, const QColor& expected, const char* what) {
      const QColor got = image.pixelColor(at);
      EXPECT_TRUE(near(got, expected, 4))
          << what << ": " << test::describe(got) << " wanted " << test::describe(expected);
    };
    // A fixed point that must stay bare canvas; a gallery item moved over it breaks this check.
    expectAt({630, 262}, palette->canvas, "canvas");

    // Plain card: card fill, hairline border on its top edge.
    const auto plain = test::boxOf(*item("plainCard"));
    expectAt(plain.center() + QPoint(40, 20), palette->card, "plain card fill");
    expectAt({plain.center().x(), plain.top()}, palette->hairline, "plain card border");
    EXPECT_GT(test::inkPixels(image, plain.adjusted(12, 12, -100, -40), palette->card), 15)
        << "Korean in a card";

    // Tinted card: the tint over the card fill and in the border.
    const auto tinted = test::boxOf(*item("tintedCard"));
    // In the light palette 4 % of the tint over white gives red 0.04 × 0.024 + 0.96, about 0.96.
    // The border is then blended over this fill, not over the bare card.
    const QColor tintedFill = blend(palette->success, palette->dark ? 0.08 : 0.04, palette->card);
    expectAt(tinted.center(), tintedFill, "tinted card fill");
    expectAt({tinted.center().x(), tinted.top()},
             blend(palette->success, palette->dark ? 0.34 : 0.28, tintedFill), "tinted card border");

    // Status pill: the colour at 11 % on the canvas, a dot in full colour, the title in ink.
    const auto pill = test::boxOf(*item("pill"));
    expectAt({pill.right() - 4, pill.center().y()}, blend(palette->accent, 0.11, palette->canvas),
             "pill fill");
    // The 20 pixels cut from the left leave out the dot, which would otherwise count as ink of the
    // title.
    EXPECT_GT(
        test::inkPixels(image, pill.adjusted(20, 2, -6, -2), blend(palette->accent, 0.11, palette->canvas)),
        20)
        << "pill title";

    // The pulsing dot (reduced motion is off: the halo is there), solid in its centre.
    expectAt(centre("pulsingDot"), palette->warning, "live dot");

    // Preference header: the accent square with the symbol in the accent.
    const auto header = test::boxOf(*item("preferenceHeader"));
    auto* square = item("preferenceHeader")->findChild<QQuickItem*>("symbolSquare");
    ASSERT_NE(square, nullptr);
    const auto squareBox = test::boxOf(*square);
    expectAt(squareBox.topLeft() + QPoint(3, 16),
             blend(palette->accent, palette->dark ? 0.14 : 0.09, palette->card), "preference square");
    // Cutting 43 pixels from the left leaves out the symbol square, so only the text is counted.
    EXPECT_GT(test::inkPixels(image, header.adjusted(43, 0, 0, 0), palette->card), 40) << "Korean title";

    // Section header: bold Korean title on the canvas.
    const auto section = test::boxOf(*item("sectionHeader"));
    EXPECT_GT(
        test::inkPixels(image, QRect(section.left() + 28, section.top() + 40, 200, 28), palette->canvas), 80);

    // Brand icon: its artwork (blue) fills the square.
    const QColor brand = image.pixelColor(test::boxOf(*item("brand")).center() + QPoint(-20, 20));
    // The artwork has no single colour to match, so blue only has to lead red by more than 40.
    EXPECT_GT(brand.blue(), brand.red() + 40) << test::describe(brand);
  }
}

TEST_F(DesignKitFixture, PulseHaloFollowsReducedMotionAndPulsing) {
  auto* dot = item("pulsingDot");
  auto* halo = dot->findChild<QQuickItem*>("halo");
  ASSERT_NE(halo, nullptr);
  EXPECT_TRUE(halo->isVisible());
  EXPECT_DOUBLE_EQ(dot->width(), 18.0);

  appearance.setReduceMotion(true);
  EXPECT_FALSE(halo->isVisible()) << "only the solid dot with reduced motion";
  // The width stays at 18 without the halo, so items beside the dot do not shift when motion is
  // reduced.
  EXPECT_DOUBLE_EQ(dot->width(), 18.0) << "still taking 1.8 × size";
  appearance.setReduceMotion(false);
  EXPECT_TRUE(halo->isVisible());

  dot->setProperty("isPulsing", false);
  EXPECT_FALSE(halo->isVisible()) << "the halo goes at once";
  dot->setProperty("isPulsing", true);
  EXPECT_TRUE(halo->isVisible());
  // A visible halo alone does not prove that the animation state came back, so the dot's own
  // property is checked too.
  EXPECT_TRUE(dot->property("pulse").toBool());

  // A pill led by a symbol shows no dot, whatever it says about pulsing.
  int dots = 0;
  // Hidden halos may exist inside the pill, so only visible ones are counted.
  for (auto* child : item("symbolPill")->findChildren<QQuickItem*>("halo"))
    dots += child->isVisible() ? 1 : 0;
  EXPECT_EQ(dots, 0);
}

TEST_F(DesignKitFixture, ADisabledToggleRowIsDimmedAndCannotBeSwitched) {
  auto* enabledRow = item("toggleOn");
  auto* disabledRow = item("toggleDisabled");
  EXPECT_DOUBLE_EQ(disabledRow->opacity(), 0.5);
  EXPECT_DOUBLE_EQ(enabledRow->opacity(), 1.0);
  // The limit is 17, not 18, which leaves room for rounding to whole pixels.
  EXPECT_GT(test::boxOf(*disabledRow->childItems().first()).left() - test::boxOf(*disabledRow).left(), 17)
      << "indented by 18";

  // The second click is the control: the enabled row's count of 1 shows that such clicks do reach
  // a switch, so the 0 for the disabled row means it was refused.
  click(*disabledRow->findChild<QQuickItem*>("switch"));
  click(*enabledRow->findChild<QQuickItem*>("switch"));
  auto* root = engine.rootObjects().first();
  EXPECT_EQ(root->property("disabledToggles").toInt(), 0);
  EXPECT_EQ(root->property("toggles").toInt(), 1);
}

}  // namespace
}  // namespace kestrune
