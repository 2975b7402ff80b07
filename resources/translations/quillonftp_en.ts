<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja">
<context>
    <name>QuillonWindow</name>
    <message>
        <source>STREAM接続操作を行いました(自動)</source>
        <translation>Connecting automatically</translation>
    </message>
    <message>
        <source>自動接続モードです。ユーザの切り替えはできません。</source>
        <translation>Automatic connection is on; the contact stays.</translation>
    </message>
    <message>
        <source>接続操作を行いました</source>
        <translation>Opening the gate</translation>
    </message>
    <message>
        <source>現在選択中のユーザは接続可能状態ではありません</source>
        <translation>The selected contact cannot take a connection now</translation>
    </message>
    <message>
        <source>%sへのSKYPE STREAM切断操作を行いました</source>
        <translation>Closed the streams to %s</translation>
    </message>
    <message>
        <source>(未選択)</source>
        <translation>(no contact)</translation>
    </message>
    <message>
        <source>open</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>close</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>現在ユーザ切り替えはできません。</source>
        <translation>The contact cannot be changed now.</translation>
    </message>
    <message>
        <source>通信ドライバと未接続</source>
        <translation>Not connected to the communication driver</translation>
    </message>
    <message>
        <source>通信ドライバと認証中</source>
        <translation>Waiting for the communication driver&apos;s approval</translation>
    </message>
    <message>
        <source>通信ドライバと切断中</source>
        <translation>Cut off from the communication driver</translation>
    </message>
    <message>
        <source>Gateは閉じています</source>
        <translation>The gate is closed</translation>
    </message>
    <message>
        <source>Gateは開いています</source>
        <translation>The gate is open</translation>
    </message>
    <message>
        <source>%s S:%.1f,R:%.1f [KB/S]</source>
        <translation>%s: out %.1f, in %.1f KB/s</translation>
    </message>
    <message>
        <source>自動接続先のユーザIDが設定されていません。</source>
        <translation>Choose the contact to connect to automatically.</translation>
    </message>
    <message>
        <source>設定ファイル %1 に書き込めませんでした。
変更はプログラムの終了まで有効です。</source>
        <translation>The settings file %1 could not be written.
The changes last until the program ends.</translation>
    </message>
    <message>
        <source>SERVERからの接続はできません</source>
        <translation>Only the Client can open the gate</translation>
    </message>
    <message>
        <source>相手側でFTPサーバに接続できませんでした!</source>
        <translation>The peer could not reach its FTP server!</translation>
    </message>
    <message>
        <source>ポート%1で待ち受けできません(%2)!</source>
        <translation>Cannot listen on port %1 (%2); trying again!</translation>
    </message>
    <message>
        <source>FTPサーバ%1:%2に接続できません(%3)!</source>
        <translation>Cannot reach FTP server %1:%2 (%3)!</translation>
    </message>
    <message>
        <source>使用中</source>
        <translation>in use</translation>
    </message>
    <message>
        <source>権限がありません</source>
        <translation>not permitted</translation>
    </message>
    <message>
        <source>アドレスがありません</source>
        <translation>no address</translation>
    </message>
    <message>
        <source>接続拒否</source>
        <translation>refused</translation>
    </message>
    <message>
        <source>時間切れ</source>
        <translation>timed out</translation>
    </message>
    <message>
        <source>到達できません</source>
        <translation>unreachable</translation>
    </message>
    <message>
        <source>エラー%1</source>
        <translation>error %1</translation>
    </message>
    <message>
        <source>はい</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>いいえ</source>
        <translation>No</translation>
    </message>
    <message>
        <source>     既に起動されています.     </source>
        <translation>QuillonForFTP Ⅱ is already running.</translation>
    </message>
    <message>
        <source>２重起動</source>
        <translation>Already running</translation>
    </message>
    <message>
        <source>接続中は変更できません.</source>
        <translation>The mode cannot be changed while the gate is open.</translation>
    </message>
    <message>
        <source>接続中ですが終了しますか？</source>
        <translation>A connection is running through the gate. Quit anyway?</translation>
    </message>
    <message>
        <source>設定ファイル %1 の [%2] %3=%4 は数値ではありません。%5 を使います。</source>
        <translation>In the settings file %1, [%2] %3=%4 is not a number; %5 is used.</translation>
    </message>
    <message>
        <source>select</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>GATEは閉じています.</source>
        <translation>The gate is closed.</translation>
    </message>
    <message>
        <source>propaty</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>サウンドを鳴らす</source>
        <translation>Play sounds</translation>
    </message>
    <message>
        <source>コンタクトリストの登録ユーザからの接続を許す</source>
        <translation>Accept connections from my contacts</translation>
    </message>
    <message>
        <source>自動接続</source>
        <translation>Connect automatically</translation>
    </message>
    <message>
        <source>ｷｬﾝｾﾙ</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>動作選択</source>
        <translation>Mode</translation>
    </message>
    <message>
        <source>MossLanternホームページ</source>
        <translation>MossLantern home page</translation>
    </message>
    <message>
        <source>VantryOneのﾊﾞｰｼﾞｮﾝ情報</source>
        <translation>About VantryOne</translation>
    </message>
    <message>
        <source>プロパティ設定</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>VantryForFTP Ⅱ のﾊﾞｰｼﾞｮﾝ情報(&amp;A)...</source>
        <translation>&amp;About VantryForFTP Ⅱ...</translation>
    </message>
    <message>
        <source>Windows ｿｹｯﾄの初期化に失敗しました。</source>
        <translation>The network sockets could not be set up.</translation>
    </message>
    <message>
        <source>C/S 動作選択</source>
        <translation>Client/Server mode...</translation>
    </message>
</context>
</TS>
