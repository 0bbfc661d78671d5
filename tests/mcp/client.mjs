// Drives qel-computer-mcp with the official MCP TypeScript SDK client over stdio, against the
// desktop the calling test has started. Prints one JSON line per finding for the test to check
// against its own peers (the recorder, the xterm, the GTK application); exits 1 on the first
// failed expectation, with the reason on standard error.
//
//   node client.mjs SERVER_BINARY
// Environment: everything the server and its helper need (DISPLAY, the buses), and
//   QEL_RECORDER  "x y width height" of the recorder window on the screen
//   QEL_TERM      the title of the xterm to type into
import { spawn } from "node:child_process";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";

const server = process.argv[2];
const report = (o) => console.log(JSON.stringify(o));
function expect(cond, what) {
  if (!cond) {
    console.error("expectation failed: " + what);
    process.exit(1);
  }
}

async function connect(args = []) {
  const transport = new StdioClientTransport({
    command: server,
    args,
    env: process.env,
    stderr: "inherit",
  });
  const client = new Client({ name: "qel-mcp-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// A protocol error the SDK raises for a call: its JSON-RPC code and message.
async function rpcError(promise) {
  try {
    await promise;
  } catch (e) {
    return { code: e.code, message: String(e.message) };
  }
  return null;
}

// The width and height a PNG's header states.
function pngSize(b64) {
  const png = Buffer.from(b64, "base64");
  expect(png.subarray(1, 4).toString() === "PNG", "the image is a PNG");
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

// Version negotiation as a client that asks for an older version sees it, on the raw stream.
async function negotiate(version) {
  const child = spawn(server, [], { env: process.env, stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    let buf = "";
    child.stdout.on("data", (d) => {
      buf += d;
      const nl = buf.indexOf("\n");
      if (nl >= 0) resolve(buf.slice(0, nl));
    });
    child.on("error", reject);
    child.stdin.write(
      JSON.stringify({
        jsonrpc: "2.0",
        id: 1,
        method: "initialize",
        params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "t", version: "1" } },
      }) + "\n",
    );
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  child.stdin.end();
  const status = await exited;
  expect(status === 0, `the server exits 0 when its input closes (got ${status})`);
  return JSON.parse(line).result.protocolVersion;
}

const expectedTools = [
  "act_on_element", "apps", "capabilities", "click", "clipboard_read", "clipboard_write",
  "displays", "drag", "element", "element_at", "focused_element", "key", "observe", "perform",
  "screenshot", "scroll", "type_text", "windows",
];
const changing = ["act_on_element", "click", "clipboard_write", "drag", "key", "perform",
  "scroll", "type_text"];

for (const [asked, answered] of [["2025-03-26", "2025-03-26"], ["2025-06-18", "2025-06-18"],
  ["2024-01-01", "2025-11-25"]]) {
  const got = await negotiate(asked);
  expect(got === answered, `initialize with ${asked} answers ${answered}, not ${got}`);
}
report({ step: "negotiation" });

const client = await connect();
expect(client.getServerVersion().name === "qel-computer-mcp", "server name");
expect((client.getInstructions() || "").length > 0, "instructions");

// Every tool is listed with schemas that compile, and hints.
const { tools } = await client.listTools();
const ajv = new Ajv({ strict: false });
expect(JSON.stringify(tools.map((t) => t.name).sort()) === JSON.stringify(expectedTools),
  "the tool list: " + tools.map((t) => t.name).join(","));
for (const t of tools) {
  ajv.compile(t.inputSchema);
  if (t.outputSchema) ajv.compile(t.outputSchema);
  expect(t.description.length > 20, `${t.name} has a description`);
  expect(t.annotations.readOnlyHint === !changing.includes(t.name), `${t.name} readOnlyHint`);
}
const clickSchema = ajv.compile(tools.find((t) => t.name === "click").inputSchema);
expect(clickSchema({ x: 1, y: 2, button: "right" }) && !clickSchema({ x: "1", y: 2 }),
  "click's schema accepts a point and refuses text for x");
report({ step: "tools", count: tools.length });

// A half-size screenshot decodes to the size it states.
const full = await client.callTool({ name: "screenshot", arguments: { max_edge: 0 } });
expect(!full.isError, "full screenshot: " + JSON.stringify(full.content));
const sw = full.structuredContent.width, sh = full.structuredContent.height;
const half = Math.max(sw, sh) / 2;
const shot = await client.callTool({ name: "screenshot", arguments: { max_edge: half } });
expect(!shot.isError, "screenshot: " + JSON.stringify(shot.content));
const image = shot.content.find((c) => c.type === "image");
expect(image && image.mimeType === "image/png", "an image/png block");
const [w, h] = pngSize(image.data);
const sc = shot.structuredContent;
expect(w === sc.width && h === sc.height, `the PNG is ${w}x${h}, stated ${sc.width}x${sc.height}`);
expect(sc.width === sw / 2 && sc.height === sh / 2, `half of ${sw}x${sh}: ${sc.width}x${sc.height}`);
expect(sc.source_width === sw && sc.source_height === sh, "the source size");
report({ step: "screenshot", width: w, height: h, frame: sc.frame });

// A click in the half-size image's pixels lands on the screen at twice the point.
const [rx, ry, rw, rh] = process.env.QEL_RECORDER.split(" ").map(Number);
const cx = Math.round(rx + rw / 2), cy = Math.round(ry + rh / 2);
const click = await client.callTool({ name: "click", arguments: { x: cx / 2, y: cy / 2 } });
expect(!click.isError && click.structuredContent.ok, "click: " + JSON.stringify(click.content));
report({ step: "click", screen: [cx, cy] });

// A drag and a scroll inside the recorder, given in the same half-size pixels.
const from = [rx + 20, ry + 30], to = [rx + 300, ry + 250];
const drag = await client.callTool({
  name: "drag", arguments: { x: from[0] / 2, y: from[1] / 2, x2: to[0] / 2, y2: to[1] / 2 } });
expect(!drag.isError && drag.structuredContent.ok, "drag: " + JSON.stringify(drag.content));
report({ step: "drag", from, to });
const wheel = [rx + 100, ry + 80];
const scroll = await client.callTool({
  name: "scroll", arguments: { x: wheel[0] / 2, y: wheel[1] / 2, delta_y: 2 } });
expect(!scroll.isError && scroll.structuredContent.ok, "scroll: " + JSON.stringify(scroll.content));
report({ step: "scroll", at: wheel, steps: 2 });

// A point outside the image is an argument error, never a click elsewhere.
const outside = await rpcError(client.callTool({ name: "click", arguments: { x: w, y: 1 } }));
expect(outside && outside.code === -32602 && /outside/.test(outside.message),
  "a click outside the image: " + JSON.stringify(outside));
const unknownFrame = await rpcError(
  client.callTool({ name: "click", arguments: { x: 1, y: 1, frame: "f0" } }));
expect(unknownFrame && unknownFrame.code === -32602, "an unknown frame");
const wrongType = await rpcError(client.callTool({ name: "click", arguments: { x: "1", y: 1 } }));
expect(wrongType && wrongType.code === -32602 && /argument x/.test(wrongType.message),
  "x as text: " + JSON.stringify(wrongType));
const noTool = await rpcError(client.callTool({ name: "teleport", arguments: {} }));
expect(noTool && noTool.code === -32602, "an unknown tool");
report({ step: "argument_errors" });

// Text typed into the xterm, sent to its window.
const wins = await client.callTool({ name: "windows", arguments: { title: process.env.QEL_TERM } });
expect(!wins.isError && wins.structuredContent.windows.length === 1, "the xterm is listed");
const term = wins.structuredContent.windows[0].id;
const typed = await client.callTool({
  name: "type_text",
  arguments: { text: "typed through mcp\n", window_id: term, background: true },
});
expect(!typed.isError, "type_text: " + JSON.stringify(typed.content));
report({ step: "type_text", text: "typed through mcp" });

// The GTK button, found by observing its window and pressed through accessibility.
const gtk = await client.callTool({ name: "windows", arguments: { title: "Qel A11y Main" } });
expect(!gtk.isError && gtk.structuredContent.windows.length === 1, "the GTK window is listed");
const gtkWindow = gtk.structuredContent.windows[0].id;
const obs = await client.callTool({ name: "observe", arguments: { window_id: gtkWindow } });
expect(!obs.isError, "observe: " + JSON.stringify(obs.content));
const text = obs.content.find((c) => c.type === "text").text;
const line = text.split("\n").find((l) => l.includes('"Press me"'));
expect(line, "observe lists the button:\n" + text);
const ref = line.split(" ")[0];
const pressed = await client.callTool({ name: "act_on_element", arguments: { ref, kind: "press" } });
expect(!pressed.isError, "act_on_element: " + JSON.stringify(pressed.content));
// The element under the button's centre, asked in pixels of a screenshot taken now.
const mainWindow = gtk.structuredContent.windows[0].bounds;
const detail = await client.callTool({ name: "element", arguments: { ref } });
expect(!detail.isError && detail.structuredContent.fixed_bounds, "element: " +
  JSON.stringify(detail.structuredContent));
// Screen pixels, which the half-size screenshot halves.
const bb = detail.structuredContent.fixed_bounds;
const again = await client.callTool({ name: "screenshot", arguments: { max_edge: half } });
expect(!again.isError, "a second half-size screenshot");
const hit = await client.callTool({
  name: "element_at", arguments: { x: (bb.x + bb.w / 2) / 2, y: (bb.y + bb.h / 2) / 2 } });
expect(!hit.isError && hit.structuredContent.name === "Press me",
  "element_at the button: " + JSON.stringify(hit.content) + " window " + JSON.stringify(mainWindow));
// Its place in the half-size screenshot's pixels, beside its screen pixels.
const sb = hit.structuredContent.screenshot_bounds, fb = hit.structuredContent.fixed_bounds;
const half2 = (v) => Math.round(v / 2);
expect(sb && sb.frame === again.structuredContent.frame && sb.x === half2(fb.x) &&
  sb.y === half2(fb.y) && sb.w === half2(fb.x + fb.w) - half2(fb.x) &&
  sb.h === half2(fb.y + fb.h) - half2(fb.y),
  "screenshot_bounds " + JSON.stringify(sb) + " of fixed_bounds " + JSON.stringify(fb));
report({ step: "element_at", name: hit.structuredContent.name });
const stale = await client.callTool({ name: "element", arguments: { ref: "e999999" } });
expect(stale.isError && /STALE_REF/.test(stale.content[0].text), "an unknown ref: isError with the code");
report({ step: "press", ref });

// A cancelled call rejects at once, and the server serves the next one.
const abort = new AbortController();
const cancelled = client.callTool({ name: "observe", arguments: { window_id: gtkWindow } }, undefined,
  { signal: abort.signal });
abort.abort("test");
const why = await rpcError(cancelled);
expect(why !== null, "the cancelled call rejects");
const after = await client.callTool({ name: "displays", arguments: {} });
expect(!after.isError && after.structuredContent.displays.length >= 1, "a call after the cancel");
report({ step: "cancel" });
await client.close();

// Read-only mode lists only what changes nothing and refuses the rest.
const ro = await connect(["--read-only"]);
const roTools = (await ro.listTools()).tools.map((t) => t.name);
expect(roTools.every((n) => !changing.includes(n)) &&
  roTools.length === expectedTools.length - changing.length, "read-only tools: " + roTools);
const refused = await rpcError(ro.callTool({ name: "key", arguments: { chord: "a" } }));
expect(refused && refused.code === -32602 && /read-only/.test(refused.message),
  "read-only refuses key: " + JSON.stringify(refused));
await ro.close();
report({ step: "read_only" });
