// What the operator sees in the app's window, offscreen: every text on every screen and notice
// readable against what lies under it (WCAG AA, 4.5 : 1).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <QColor>
#include <QFont>
#include <QQuickItem>

#include "date_times.h"
#include "event_loop.h"
#include "gui_test_support.h"
#include "notices.h"
#include "router.h"
#include "ssh_page.h"

using namespace sshclock;
using namespace sshclock::testing;

namespace {

double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` with its alpha laid over the opaque `under`.
QColor over(const QColor& top, const QColor& under) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + under.redF() * (1 - a)),
                            float(top.greenF() * a + under.greenF() * (1 - a)),
                            float(top.blueF() * a + under.blueF() * (1 - a)));
}

// The colour `item` paints under `at` (a scene point), if it is a rectangle that covers it.
QColor colorOf(QQuickItem* item, QPointF at) {
    if (!item || !item->isVisible() || item->opacity() <= 0)
        return Qt::transparent;
    // A rectangle that does not reach under the text (a field's underline) is not its background.
    if (!item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).contains(at))
        return Qt::transparent;
    const QVariant color = item->property("color");
    if (!color.isValid() || !item->inherits("QQuickRectangle"))
        return Qt::transparent;
    QColor c = color.value<QColor>();
    c.setAlphaF(float(c.alphaF() * item->opacity()));
    return c;
}

// What is drawn under `text`: the rectangles and control backgrounds of its ancestors, nearest
// first, down to the window's own background.
QColor backgroundUnder(QQuickItem* text, QQuickWindow* window) {
    const QPointF at = text->mapToScene(QPointF(text->width() / 2, text->height() / 2));
    std::vector<QColor> layers;
    for (QQuickItem* p = text->parentItem(); p; p = p->parentItem()) {
        layers.push_back(colorOf(p, at));
        if (auto* background = p->property("background").value<QQuickItem*>())
            layers.push_back(colorOf(background, at));
        if (layers.back().alphaF() >= 0.999f)
            break;
    }
    QColor base = window->color();
    if (auto* background = window->property("background").value<QQuickItem*>())
        if (background->isVisible())
            base = over(background->property("color").value<QColor>(), base);
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
        base = over(*it, base);
    return base;
}

double opacityOf(QQuickItem* item) {
    double o = 1;
    for (QQuickItem* p = item; p; p = p->parentItem())
        o *= p->opacity();
    return o;
}

bool inDisabledControl(QQuickItem* item) {
    for (QQuickItem* p = item; p; p = p->parentItem())
        if (!p->isEnabled())
            return true;
    return false;
}

struct LowContrast {
    QString where;
    double ratio;
};

// Every visible text in the window (labels, field texts, placeholders) but icon glyphs and
// texts of disabled controls, which WCAG leaves out.
std::vector<LowContrast> lowContrastTexts(QQuickWindow* window, const QString& scene) {
    std::vector<LowContrast> low;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item->isVisible() || item->opacity() <= 0)
            return;
        const QString cls = item->metaObject()->className();
        const bool isText = cls.contains("QQuickText") || cls.contains("Label") ||
                            cls.contains("TextField") || cls.contains("PlaceholderText");
        const QString text = item->property("text").toString();
        const QFont font = item->property("font").value<QFont>();
        if (isText && !text.trimmed().isEmpty() && !font.family().contains("Material") &&
            !inDisabledControl(item) && item->width() > 0) {
            QColor fg = item->property("color").value<QColor>();
            fg.setAlphaF(float(fg.alphaF() * opacityOf(item)));
            const QColor bg = backgroundUnder(item, window);
            const double ratio = contrast(over(fg, bg), bg);
            if (ratio < 4.5)
                low.push_back({scene + ": \"" + text.left(40) + "\" " + fg.name(QColor::HexArgb) +
                                   " on " + bg.name(),
                               ratio});
        }
        for (QQuickItem* child : item->childItems())
            walk(child);
    };
    walk(window->contentItem()->parentItem() ? window->contentItem()->parentItem()
                                             : window->contentItem());
    return low;
}

QCoro::Task<std::optional<SSHConfig>> someSettings() {
    co_return SSHConfig("192.0.2.10", "22", "admin", "x");
}

TEST(Look, EveryTextOnEveryScreenHasContrast) {
    ScreenServices& hooks = screenServices();
    hooks.loadConfig = someSettings;
    hooks.configPath = []() -> QCoro::Task<QString> { co_return QString("/tmp/ssh_config.json"); };
    bool failRead = false;
    hooks.readClock = [&failRead](SSHConfig) -> QCoro::Task<ClockReading> {
        if (failRead)
            throw ClockReadError("no date");
        ClockReading r;
        r.offsetNs = 300'123'000'000;
        r.roundTripNs = 1'200'000;
        r.zone = "+0900";
        r.zoneOffsetSeconds = 9 * 3600;
        r.ntp = true;
        r.readAtNs = localNowNs();
        co_return r;
    };
    hooks.runRemote = [](QString, qint64, QString, PasswordSource,
                         QString) -> QCoro::Task<RemoteCommandResult> {
        co_return RemoteCommandResult{"", 0, std::nullopt, 0, CommandEnd::ExitStatus};
    };
    AppWindow app;
    ASSERT_TRUE(app.exposed);
    std::vector<LowContrast> low;
    const auto check = [&](const QString& scene) {
        spinFor(100);
        for (const LowContrast& l : lowContrastTexts(app.window, scene))
            low.push_back(l);
    };

    // The home screen with a reading in another zone from a server with NTP on (two warnings).
    ASSERT_TRUE(spinUntil([&] {
        auto* panel = app.find<QObject>("dateTimesPanel");
        return panel && app.prop("serverOffsetText", "visible").toBool();
    }));
    check("home");
    const Notices::Kind kinds[] = {Notices::Kind::Default, Notices::Kind::Success,
                                   Notices::Kind::Failure};
    for (const Notices::Kind kind : kinds) {
        Notices::instance()->clear();
        Notices::instance()->show("通知", kind, "说明");
        check(QString("notice %1").arg(int(kind)));
    }
    Notices::instance()->clear();
    // A failed read, and its explanation.
    failRead = true;
    auto* state = app.find<QQuickItem>("dateTimesPanel")->property("dateTimes").value<DateTimes*>();
    ASSERT_TRUE(state);
    state->_readServerClock();
    ASSERT_TRUE(spinUntil([&] { return state->serverState() == "failed"; }));
    check("home, failed read");

    // The settings screen: placeholders, the four messages, then connected.
    ASSERT_TRUE(Router::instance()->navigate("/ssh"));
    ASSERT_TRUE(spinUntil([&] { return app.find<QObject>("sshPageState") != nullptr; }));
    auto* page = app.find<SSHPage>("sshPageState");
    ASSERT_TRUE(spinUntil([&] { return page->hostText() == "192.0.2.10"; }));
    check("settings");
    for (auto set : {&SSHPage::setHostText, &SSHPage::setPortText, &SSHPage::setUsernameText,
                     &SSHPage::setPasswordText})
        (page->*set)("");
    page->_testConnection();
    check("settings, invalid");
    page->setHostText("192.0.2.10");
    page->setPortText("22");
    page->setUsernameText("admin");
    page->setPasswordText("x");
    page->_testConnection();
    ASSERT_TRUE(spinUntil([&] { return page->isConnected(); }));
    Notices::instance()->clear();
    check("settings, connected");

    for (const LowContrast& l : low)
        ADD_FAILURE() << l.where.toStdString() << ": " << l.ratio << " : 1";
    resetScreenServices();
}

} // namespace
