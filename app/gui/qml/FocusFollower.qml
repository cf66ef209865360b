import QtQuick

// Scrolls a page so that the control the keyboard moves to is on screen: a
// Tab onto a card below the window's edge brings the card into view.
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
}
