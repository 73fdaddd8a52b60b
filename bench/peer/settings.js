// Node-RED's settings for the side-by-side run: no editor, no HTTP nodes, no calls
// outside the machine, warnings only.
module.exports = {
    uiHost: "127.0.0.1",
    uiPort: parseInt(process.env.PEER_UI_PORT || "1880", 10),
    httpAdminRoot: false,
    httpNodeRoot: false,
    flowFilePretty: true,
    credentialSecret: false,
    diagnostics: { enabled: false, ui: false },
    runtimeState: { enabled: false, ui: false },
    telemetry: { enabled: false },
    externalModules: { autoInstall: false, palette: { allowInstall: false } },
    logging: { console: { level: "warn", metrics: false, audit: false } },
    editorTheme: { tours: false, projects: { enabled: false } },
};
