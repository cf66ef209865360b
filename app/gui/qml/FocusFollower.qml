import QtQuick

// Scrolls a page so that the control the keyboard moves to is on screen: a
// Tab onto a card below the window's edge brings the card into view. Page
// Up/Down and Ctrl+Home/End scroll the shown page, so that the text between
// the controls can be read without a mouse too.
Item {
    property Flickable flickable
    readonly property Item focused: Window.activeFocusItem

    onFocusedChanged: reveal(focused)

    function reveal(item) {
        if (!flickable || !item) return
        let up = item
        while (up && up !== flickable.contentItem) up = up.parent
        if (!up) return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const bottom = top + item.height
        const margin = 12
        if (top - margin < flickable.contentY)
            flickable.contentY = Math.max(0, top - margin)
        else if (bottom + margin > flickable.contentY + flickable.height)
            flickable.contentY = Math.min(Math.max(0, flickable.contentHeight - flickable.height), bottom + margin - flickable.height)
    }

    function scrollTo(y) {
        if (!flickable) return
        flickable.contentY = Math.max(0, Math.min(Math.max(0, flickable.contentHeight - flickable.height), y))
    }

    readonly property bool shown: !!flickable && flickable.visible
    readonly property real pageStep: flickable ? Math.max(40, flickable.height - 48) : 0
    Shortcut { sequence: StandardKey.MoveToNextPage; enabled: shown; onActivated: scrollTo(flickable.contentY + pageStep) }
    Shortcut { sequence: StandardKey.MoveToPreviousPage; enabled: shown; onActivated: scrollTo(flickable.contentY - pageStep) }
    Shortcut { sequence: StandardKey.MoveToStartOfDocument; enabled: shown; onActivated: scrollTo(0) }
    Shortcut { sequence: StandardKey.MoveToEndOfDocument; enabled: shown; onActivated: scrollTo(flickable.contentHeight) }
}
