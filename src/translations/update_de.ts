<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>MainWindow</name>
    <message>
        <source>Korvane 3 Client Update</source>
        <translation>Korvane 3 Client-Aktualisierung</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Update to Korvane %1</source>
        <translation>Aktualisierung auf Korvane %1</translation>
    </message>
    <message>
        <source>You are currently on &lt;strong&gt;%1 channel&lt;/strong&gt;.</source>
        <translation>Sie nutzen den &lt;strong&gt;Kanal %1&lt;/strong&gt;.</translation>
    </message>
    <message>
        <source>Stable</source>
        <translation>Stabil</translation>
    </message>
    <message>
        <source>Beta</source>
        <translation>Beta</translation>
    </message>
    <message>
        <source>Alpha</source>
        <translation>Alpha</translation>
    </message>
    <message>
        <source>Step one: Updating updater</source>
        <translation>Schritt eins: Aktualisierungsprogramm wird aktualisiert</translation>
    </message>
    <message>
        <source>Step two: Updating Korvane client</source>
        <translation>Schritt zwei: Korvane-Client wird aktualisiert</translation>
    </message>
    <message>
        <source>Confirm reboot</source>
        <translation>Neustart bestätigen</translation>
    </message>
    <message>
        <source>&lt;p&gt;A computer restart is required to proceed with the client update. If you do not reboot now, the Korvane update will be cancelled.&lt;/p&gt;&lt;p&gt;Do you want to reboot now?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Um die Aktualisierung des Clients fortzusetzen, muss der Computer neu gestartet werden. Wenn Sie jetzt nicht neu starten, wird die Korvane-Aktualisierung abgebrochen.&lt;/p&gt;&lt;p&gt;Möchten Sie jetzt neu starten?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Failed to store force update notice</source>
        <translation>Der Hinweis zur erzwungenen Aktualisierung konnte nicht gespeichert werden</translation>
    </message>
    <message>
        <source>Update cancelled</source>
        <translation>Aktualisierung abgebrochen</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisierung</translation>
    </message>
    <message>
        <source>Update cancelled. Push &quot;Details&quot; to check reasons.</source>
        <translation>Aktualisierung abgebrochen. Klicken Sie auf &quot;Details&quot;, um die Gründe zu sehen.</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Are you sure you want to abort?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Die Aktualisierung läuft.&lt;/p&gt;&lt;p&gt;Wollen Sie sie wirklich abbrechen?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Click to open &quot;%1://%2&quot;</source>
        <translation>Klicken, um &quot;%1://%2&quot; zu öffnen</translation>
    </message>
    <message>
        <source>Step two of the update could not be started from the temporary folder %1</source>
        <translation>Schritt zwei der Aktualisierung konnte nicht aus dem temporären Ordner %1 gestartet werden</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Invalid version nr (%1)</source>
        <translation>Ungültige Versionsnummer (%1)</translation>
    </message>
    <message>
        <source>Update server returned no version</source>
        <translation>Der Aktualisierungsserver hat keine Version geliefert</translation>
    </message>
    <message>
        <source>Update server returned invalid version nr (%1)</source>
        <translation>Der Aktualisierungsserver hat eine ungültige Versionsnummer geliefert (%1)</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Failed to query latest client
version from update server.</source>
        <translation>Die neueste Client-Version konnte
nicht vom Aktualisierungsserver abgefragt werden.</translation>
    </message>
    <message>
        <source>Invalid version (%1)</source>
        <translation>Ungültige Version (%1)</translation>
    </message>
    <message>
        <source>Update server returned invalid version (%1)</source>
        <translation>Der Aktualisierungsserver hat eine ungültige Version geliefert (%1)</translation>
    </message>
    <message>
        <source>Another updater is still running, so step two of the update could not start. The update goes on at the next start.</source>
        <translation>Ein anderes Aktualisierungsprogramm läuft noch, daher konnte Schritt zwei der Aktualisierung nicht beginnen. Die Aktualisierung wird beim nächsten Start fortgesetzt.</translation>
    </message>
</context>
<context>
    <name>UpdateEngine</name>
    <message>
        <source>Unable to write the session record %1: the update needs write access to the client&apos;s folder.</source>
        <translation>Der Sitzungsdatensatz %1 kann nicht geschrieben werden: Die Aktualisierung braucht Schreibzugriff auf den Ordner des Clients.</translation>
    </message>
    <message>
        <source>Unable to write the session record %1: the update needs write access to the temporary folder.</source>
        <translation>Der Sitzungsdatensatz %1 kann nicht geschrieben werden: Die Aktualisierung braucht Schreibzugriff auf den temporären Ordner.</translation>
    </message>
</context>
</TS>
