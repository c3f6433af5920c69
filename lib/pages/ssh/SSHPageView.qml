import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Sshclock.Common
import Sshclock.Ssh

// The connection settings screen at "/ssh". It only draws its SSHPage state and forwards
// presses; every rule (validation, flags, notices) lives in the state.
Page {
    id: page
    objectName: "sshPage"
    title: "SSH 连接配置"

    SSHPage {
        id: state
        objectName: "sshPageState"
    }

    HostKeyChangedDialog {
        objectName: "hostKeyChangedDialog"
        parent: Overlay.overlay
        prompt: state.hostKeyPrompt
        onRemoveAndReconnect: state._forgetHostKeyAndRetry()
    }

    // The key file chooser of the 密钥文件 login.
    FileDialog {
        id: keyFileDialog
        objectName: "keyFileDialog"
        title: "选择密钥文件"
        fileMode: FileDialog.OpenFile
        onAccepted: state._chooseKeyFile(selectedFile)
    }

    ConfirmDialog {
        objectName: "deleteServerDialog"
        parent: Overlay.overlay
        title: "删除服务器"
        confirmText: "删除"
        question: state.deleteQuestion
        onAnswered: confirmed => state._answerDelete(confirmed)
    }

    // Esc and Alt+← go back home, Ctrl+S saves (not while a dialog is open over the screen).
    Shortcut {
        sequences: ["Esc", "Alt+Left"]
        onActivated: Router.navigate("/")
    }
    Shortcut {
        sequences: [StandardKey.Save]
        onActivated: state._saveConfig()
    }

    // Tab (or anything else) that moves the focus into the form scrolls it into view.
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() { scroll.reveal(page.Window.activeFocusItem) }
    }

    // The state under a name no item property shadows (a delegate's own `state` would).
    readonly property SSHPage form: state

    readonly property color green: AppColors.connected
    readonly property color blue: AppColors.testAccent

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            spacing: 0

            Label {
                textFormat: Text.PlainText
                text: page.title
                font.pixelSize: 20
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
            }
            IconToolButton {
                objectName: "backButton"
                iconName: "arrow_back"
                text: "返回"
                onClicked: Router.navigate("/")
            }
        }
    }

    // The text input of a form field. Only the password uses SecretFieldInput: its type alone
    // declares the marker of the masking accessible stand-in (secret_text_accessible.h), so
    // the other fields keep Qt's own accessible object (name, description, text, editable).
    component FieldInput: TextField {
        // The FormField this input belongs to (null for the moment it is being made).
        property Item owner: null
        placeholderText: owner ? owner.hint : ""
        placeholderTextColor: AppColors.secondaryText
        inputMethodHints: owner ? owner.inputHints : Qt.ImhNone
        selectByMouse: true
        text: owner ? owner.text : ""
        // Enter moves to the next field; in the last one it presses 测试连接.
        onAccepted: {
            if (owner && owner.last)
                owner.submitted()
            else
                nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        }
        Accessible.name: owner ? owner.label : ""
        Accessible.description: !owner ? "" : owner.message !== "" ? owner.message : owner.hint
        onTextEdited: owner.edited(text)
    }
    component SecretFieldInput: FieldInput {
        readonly property bool secretText: true
        readonly property string secretName: owner ? owner.label : ""
        echoMode: TextInput.Password
    }

    // One labelled field of the form: the label above (Qt 6.4 has no floating label), the
    // leading icon, the text field, and the message of the last test press under it.
    component FormField: ColumnLayout {
        id: field

        property string label
        property string hint
        property string iconName
        property string message
        // Obscured entry; assistive technology reads only the masked characters.
        property bool secret: false
        // The last field of the form: Enter in it presses 测试连接.
        property bool last: false
        property int inputHints: Qt.ImhNone
        readonly property Item input: editor.item
        property string text

        signal edited(string text)
        // Enter in the last field.
        signal submitted()

        spacing: 2
        Layout.fillWidth: true

        Label {
            textFormat: Text.PlainText
            text: field.label
            font.pixelSize: 13
            color: field.message !== "" ? AppColors.errorText
                                        : AppColors.secondaryText
            Accessible.ignored: true
        }
        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            MaterialIcon {
                text: field.iconName
                color: AppColors.secondaryText
                Layout.alignment: Qt.AlignVCenter
            }
            Loader {
                id: editor
                sourceComponent: field.secret ? secretInput : plainInput
                Layout.fillWidth: true

                Component {
                    id: plainInput
                    FieldInput { owner: field }
                }
                Component {
                    id: secretInput
                    SecretFieldInput { owner: field }
                }
            }
        }
        Label {
            objectName: field.objectName + "Message"
            visible: field.message !== ""
            textFormat: Text.PlainText
            text: field.message
            font.pixelSize: 12
            color: AppColors.errorText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.leftMargin: 32
        }
    }

    ScrollView {
        id: scroll
        objectName: "body"
        anchors.fill: parent
        // Its width comes from the page, never from the content: no binding loop.
        implicitWidth: 400
        contentWidth: availableWidth
        clip: true
        // The form never scrolls sideways. Left as it is, the horizontal bar stays as an
        // invisible strip along the bottom that eats clicks on whatever lies under it.
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        // Scrolls the least that brings `item` (inside the form) fully into view.
        function reveal(item) {
            const flick = scroll.contentItem
            if (!item || !flick || !flick.contentItem)
                return
            let p = item
            while (p && p !== flick.contentItem)
                p = p.parent
            if (!p)
                return
            const top = item.mapToItem(flick.contentItem, 0, 0).y - 8
            const bottom = top + item.height + 16
            const maxY = Math.max(0, flick.contentHeight - flick.height)
            if (top < flick.contentY)
                flick.contentY = Math.max(0, top)
            else if (bottom > flick.contentY + flick.height)
                flick.contentY = Math.min(maxY, bottom - flick.height)
        }

        // Set when the connected banner appears; cleared once it is in view. The layout places
        // the banner and grows the content after it becomes visible, so every step of that
        // (the banner's y, the content height) tries again.
        property bool revealBanner: false
        function scrollBannerIntoView() {
            const flick = scroll.contentItem
            if (!revealBanner || !flick || banner.y <= 0)
                return
            const top = banner.mapToItem(flick.contentItem, 0, 0).y - 8
            const bottom = top + banner.height + 16
            const maxY = Math.max(0, flick.contentHeight - flick.height)
            if (bottom > flick.contentY + flick.height)
                flick.contentY = Math.min(maxY, Math.max(top, bottom - flick.height))
            if (bottom <= flick.contentY + flick.height + 0.5)
                revealBanner = false
        }
        // After the layout has run: the banner's place and the content height are final.
        onRevealBannerChanged: if (revealBanner) Qt.callLater(scrollBannerIntoView)
        Connections {
            target: scroll.contentItem
            function onContentHeightChanged() {
                if (scroll.revealBanner)
                    Qt.callLater(scroll.scrollBannerIntoView)
            }
        }

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 16

            Item { Layout.preferredHeight: 0 }

            Pane {
                objectName: "formCard"
                Material.elevation: 2
                padding: 16
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16

                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 12

                    FormField {
                        objectName: "hostField"
                        label: "服务器地址"
                        hint: state.hostHint
                        iconName: "computer"
                        message: state.hostMessage
                        text: state._hostController
                        onEdited: text => state._hostController = text
                    }
                    FormField {
                        objectName: "portField"
                        label: "端口"
                        hint: "例如: 22"
                        iconName: "router"
                        message: state.portMessage
                        text: state._portController
                        // A hint for an on-screen keyboard only: any text can still be typed.
                        inputHints: Qt.ImhDigitsOnly
                        onEdited: text => state._portController = text
                    }
                    FormField {
                        objectName: "usernameField"
                        label: "用户名"
                        hint: "例如: root"
                        iconName: "person"
                        message: state.usernameMessage
                        text: state._usernameController
                        onEdited: text => state._usernameController = text
                    }
                    // How the login goes: the password, a key file, or the keys of the SSH agent.
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label {
                            text: "登录方式"
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            color: AppColors.secondaryText
                            Accessible.ignored: true
                        }
                        ComboBox {
                            objectName: "loginMethodField"
                            model: ["密码", "密钥文件", "SSH 代理"]
                            currentIndex: state._loginMethod
                            onActivated: index => state._loginMethod = index
                            Layout.fillWidth: true
                            Layout.leftMargin: 32
                            Accessible.name: "登录方式"
                            Accessible.description: currentText
                        }
                    }
                    RowLayout {
                        visible: state._loginMethod === 1
                        spacing: 8
                        Layout.fillWidth: true
                        FormField {
                            objectName: "keyFileField"
                            label: "密钥文件"
                            hint: "例如: /home/user/.ssh/id_ed25519"
                            iconName: "vpn_key"
                            message: state.keyFileMessage
                            text: state._keyFileController
                            onEdited: text => state._keyFileController = text
                        }
                        AppButton {
                            objectName: "chooseKeyFileButton"
                            text: "选择…"
                            iconName: "folder_open"
                            Layout.alignment: Qt.AlignBottom
                            Accessible.name: "选择密钥文件"
                            onClicked: keyFileDialog.open()
                        }
                    }
                    FormField {
                        objectName: "passphraseField"
                        visible: state._loginMethod === 1
                        label: "密钥口令"
                        hint: "加密的密钥才需要"
                        iconName: "lock_outline"
                        text: state._passphraseController
                        secret: true
                        onEdited: text => state._passphraseController = text
                    }
                    FormField {
                        objectName: "passwordField"
                        label: state._loginMethod === 0 ? "密码" : "用户密码（sudo 用，可选）"
                        hint: state._loginMethod === 0 ? "输入SSH密码" : "非 root 用户设置时间时 sudo 需要"
                        iconName: "lock"
                        message: state.passwordMessage
                        text: state._passwordController
                        secret: true
                        last: true
                        onSubmitted: state._testConnection()
                        onEdited: text => state._passwordController = text
                    }
                    Label {
                        objectName: "passwordStoreProblem"
                        visible: state.passwordStoreProblem !== ""
                        textFormat: Text.PlainText
                        text: state.passwordStoreProblem
                        color: AppColors.errorText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }

            RowLayout {
                spacing: 16
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16

                AppButton {
                    objectName: "saveButton"
                    text: "保存配置"
                    iconName: "save"
                    highlighted: true
                    Material.accent: page.green
                    enabled: !state._isLoading
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    onClicked: state._saveConfig()
                }
                AppButton {
                    objectName: "testButton"
                    text: state._isLoading ? "连接中..." : "测试连接"
                    iconName: state._isConnected ? "check_circle" : "wifi"
                    busy: state._isLoading
                    highlighted: true
                    Material.accent: state._isConnected ? page.green : page.blue
                    enabled: !state._isLoading
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    onClicked: state._testConnection()
                }
            }

            // The last failure explained (and a key the test recorded), until the next action.
            Label {
                objectName: "explanationText"
                visible: text !== ""
                textFormat: Text.PlainText
                text: state.explanation
                wrapMode: Text.Wrap
                color: AppColors.secondaryText
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // The saved servers: pick one to edit it in the form above, add a new one, or
            // delete the one being edited (after a confirmation naming it). Below the buttons,
            // so that the form and its buttons stay where they have always been.
            Pane {
                objectName: "serverListCard"
                visible: state.hasServerList
                Material.elevation: 2
                padding: 12
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16

                ColumnLayout {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    spacing: 4

                    Label {
                        text: "已保存的服务器"
                        textFormat: Text.PlainText
                        font.bold: true
                    }
                    Label {
                        visible: state.serverLabels.length === 0
                        text: "尚未保存服务器"
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: AppColors.secondaryText
                    }
                    Repeater {
                        model: state.serverLabels
                        delegate: AppButton {
                            required property int index
                            required property string modelData
                            objectName: "serverEntry" + index
                            text: modelData
                            flat: true
                            highlighted: index === page.form.selectedServer
                            iconName: index === page.form.selectedServer ? "radio_button_checked"
                                                                     : "radio_button_unchecked"
                            enabled: !page.form._isLoading
                            Accessible.description: index === page.form.selectedServer ? "正在编辑" : ""
                            Layout.fillWidth: true
                            onClicked: page.form._selectServer(index)
                        }
                    }
                    RowLayout {
                        spacing: 8
                        Layout.fillWidth: true
                        AppButton {
                            objectName: "addServerButton"
                            text: "添加服务器"
                            iconName: "add"
                            enabled: !state._isLoading
                            onClicked: state._addServer()
                        }
                        AppButton {
                            objectName: "deleteServerButton"
                            text: "删除服务器"
                            iconName: "delete"
                            flat: true
                            enabled: !state._isLoading && state.selectedServer >= 0
                            onClicked: state._askDeleteServer()
                        }
                        Item { Layout.fillWidth: true }
                    }
                }
            }

            ColumnLayout {
                objectName: "pathPanel"
                visible: state.hasConfigPath
                spacing: 4
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16

                Label {
                    textFormat: Text.PlainText
                    text: "配置文件路径:"
                    font.bold: true
                }
                Label {
                    objectName: "pathText"
                    textFormat: Text.PlainText
                    text: state.configPath
                    font.pixelSize: 12
                    color: AppColors.secondaryText
                    wrapMode: Text.WrapAnywhere
                    Layout.fillWidth: true
                }
                Label {
                    textFormat: Text.PlainText
                    text: "known_hosts 文件路径:"
                    font.bold: true
                }
                Label {
                    objectName: "knownHostsPathText"
                    textFormat: Text.PlainText
                    text: state.knownHostsPath
                    font.pixelSize: 12
                    color: AppColors.secondaryText
                    wrapMode: Text.WrapAnywhere
                    Layout.fillWidth: true
                }
            }

            Rectangle {
                id: banner
                objectName: "connectedBanner"
                visible: state._isConnected
                // A successful test ends below the fold at 500 x 500: bring the banner into
                // view once the layout has placed it.
                onVisibleChanged: scroll.revealBanner = visible
                onYChanged: if (scroll.revealBanner) Qt.callLater(scroll.scrollBannerIntoView)
                color: AppColors.connectedFill
                border.color: AppColors.connectedBorder
                radius: 8
                implicitHeight: bannerRow.implicitHeight + 24
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16

                RowLayout {
                    id: bannerRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 8

                    MaterialIcon {
                        text: "check_circle"
                        color: page.green
                    }
                    Label {
                        textFormat: Text.PlainText
                        text: "SSH连接已建立，可以进行时间同步操作"
                        color: AppColors.connectedText
                        font.bold: true
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }

            Item { Layout.preferredHeight: 8 }
        }
    }
}
