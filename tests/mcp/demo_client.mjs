// The demo's MCP client (scripts/demo): the official MCP SDK client starts qel-computer-mcp
// attached to the demo's helper, lists its tools, takes a screenshot scaled to 800 pixels and
// clicks in it, on the window titled TITLE, in the image's own pixels.
//
//   node demo_client.mjs SERVER_BINARY LAUNCH_FILE OUTPUT_PNG TITLE
import { writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [server, launchFile, outPng, title] = process.argv.slice(2);
const note = (s) => console.log("   " + s);
const client = new Client({ name: "qel-demo", version: "1.0.0" });
await client.connect(new StdioClientTransport({
  command: server,
  args: ["--identity-file", launchFile],
  env: process.env,
  stderr: "ignore",
}));
const { tools } = await client.listTools();
note(`${tools.length} tools; read-only ones marked (r):`);
note("  " + tools.map((t) => t.name + (t.annotations.readOnlyHint ? " (r)" : "")).join(", "));

const shot = await client.callTool({ name: "screenshot", arguments: { max_edge: 800 } });
if (shot.isError) throw new Error(shot.content[0].text);
const s = shot.structuredContent;
writeFileSync(outPng, Buffer.from(shot.content.find((c) => c.type === "image").data, "base64"));
note(`screenshot ${s.frame}: ${s.width}x${s.height} image of the ${s.source_width}x${s.source_height} screen, saved as ${outPng}`);

const wins = await client.callTool({ name: "windows", arguments: { title } });
const w = wins.structuredContent.windows[0];
// The window's middle, in the pixels of the scaled image, as a model looking at it would give.
const x = Math.round(((w.bounds.x + w.bounds.w / 2) - s.bounds.x) * s.width / s.bounds.w);
const y = Math.round(((w.bounds.y + w.bounds.h / 2) - s.bounds.y) * s.height / s.bounds.h);
const click = await client.callTool({ name: "click", arguments: { x, y } });
if (click.isError) throw new Error(click.content[0].text);
note(`click at (${x}, ${y}) in the image, the middle of "${title}" at screen (${Math.round(w.bounds.x + w.bounds.w / 2)}, ${Math.round(w.bounds.y + w.bounds.h / 2)}): ${click.structuredContent.outcome}`);
const outside = await client.callTool({ name: "click", arguments: { x: s.width + 10, y } })
  .then(() => "accepted", (e) => `refused (${e.code}): ${e.message}`);
note(`a click beyond the image's edge is ${outside}`);
await client.close();
