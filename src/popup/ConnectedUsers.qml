// The connected-users window: a title bar to drag it by, with the logo and the minimise
// control, and one row per remote user with a control that ends that user's session.
// An opaque dark panel with a light edge reads the same on light and dark wallpapers.
// Images stay out of the toolkit's process-wide cache, whose cleanup timer would outlive
// the interface thread.
import QtQuick

Window {
    id: root
    required property QtObject popup

    readonly property color panelColor: "#1c2130"
    readonly property color titleColor: "#121622"
    readonly property color edgeColor: "#7d879c"
    readonly property color textColor: "#eef1f6"
    readonly property color hoverColor: "#2c3347"
    readonly property color closeHoverColor: "#b3363a"
    readonly property int titleHeight: 34
    readonly property int rowHeight: 40
    readonly property int edge: 1

    // Placed and shown by the component once it knows the screen.
    visible: false
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    title: qsTr("Connected users")
    color: edgeColor
    width: 272
    // Never taller than the screen: rows beyond that scroll.
    height: Math.min(titleHeight + rowHeight * popup.sessions.length + 2 * edge, Screen.height)

    // Always present: the window cannot be closed, only minimised.
    onClosing: (close) => close.accepted = false

    Rectangle {
        anchors.fill: parent
        anchors.margins: root.edge
        color: root.panelColor

        Rectangle {
            id: titleBar
            objectName: "titleBar"
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: root.titleHeight
            color: root.titleColor

            Image {
                id: logo
                anchors { left: minimiseButton.right; leftMargin: 8; verticalCenter: parent.verticalCenter }
                height: 18
                width: Math.round(height * 112.59 / 24)
                source: "assets/logo.svg"
                sourceSize: Qt.size(width * Screen.devicePixelRatio, height * Screen.devicePixelRatio)
                cache: false
                smooth: true
            }

            Rectangle {
                id: minimiseButton
                objectName: "minimiseButton"
                // At the left end: the part of the window a minimised window still shows.
                anchors { left: parent.left; leftMargin: 1; verticalCenter: parent.verticalCenter }
                width: 26
                height: 26
                radius: 4
                color: minimiseArea.containsMouse ? root.hoverColor : "transparent"

                Image {
                    anchors.centerIn: parent
                    width: 16
                    height: 16
                    source: root.popup.minimized ? "assets/restore.svg" : "assets/minimise.svg"
                    sourceSize: Qt.size(width * Screen.devicePixelRatio, height * Screen.devicePixelRatio)
                    cache: false
                }
                MouseArea {
                    id: minimiseArea
                    anchors.fill: parent
                    hoverEnabled: true
                    // A press here that became a drag of the title bar is no click.
                    onClicked: if (!root.popup.dragged) root.popup.minimize_clicked()
                }
                Accessible.role: Accessible.Button
                Accessible.name: root.popup.minimized ? qsTr("Restore") : qsTr("Minimise")
            }
        }

        Flickable {
            anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }
            contentHeight: rows.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: rows
                width: parent.width

                Repeater {
                    objectName: "rowRepeater"
                    model: root.popup.sessions

                    delegate: Rectangle {
                        id: row
                        required property var modelData
                        required property int index
                        width: rows.width
                        height: root.rowHeight
                        color: rowArea.containsMouse ? root.hoverColor : "transparent"

                        MouseArea {
                            id: rowArea
                            anchors.fill: parent
                            hoverEnabled: true
                            acceptedButtons: Qt.NoButton
                        }

                        Rectangle {
                            visible: row.index > 0
                            anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 10; rightMargin: 10 }
                            height: 1
                            color: "#2d3446"
                        }

                        Image {
                            id: userIcon
                            anchors { left: parent.left; leftMargin: 10; verticalCenter: parent.verticalCenter }
                            width: 22
                            height: 22
                            source: "assets/user.svg"
                            sourceSize: Qt.size(width * Screen.devicePixelRatio, height * Screen.devicePixelRatio)
                            cache: false
                        }

                        Text {
                            objectName: "userName"
                            anchors {
                                left: userIcon.right; leftMargin: 10
                                right: closeButton.left; rightMargin: 6
                                verticalCenter: parent.verticalCenter
                            }
                            text: row.modelData.username
                            color: root.textColor
                            font.family: root.popup.fontFamily
                            font.pixelSize: 15
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            textFormat: Text.PlainText
                        }

                        Rectangle {
                            id: closeButton
                            objectName: "closeButton"
                            anchors { right: parent.right; rightMargin: 6; verticalCenter: parent.verticalCenter }
                            width: 28
                            height: 28
                            radius: 14
                            color: closeArea.containsMouse ? root.closeHoverColor : "transparent"

                            Image {
                                anchors.centerIn: parent
                                width: 16
                                height: 16
                                source: "assets/close.svg"
                                sourceSize: Qt.size(width * Screen.devicePixelRatio, height * Screen.devicePixelRatio)
                                cache: false
                            }
                            MouseArea {
                                id: closeArea
                                anchors.fill: parent
                                hoverEnabled: true
                                onClicked: root.popup.close_session(row.index)
                            }
                            Accessible.role: Accessible.Button
                            Accessible.name: qsTr("End the session of %1").arg(row.modelData.username)
                        }
                    }
                }
            }
        }
    }
}
