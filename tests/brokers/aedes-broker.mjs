// An aedes MQTT broker on 127.0.0.1, for the broker tests.
// Usage: node aedes-broker.mjs PORT
// Prints "listening PORT" once it accepts connections, and
// "subscribed CLIENT TOPIC" for each subscription it has acknowledged, so
// that a test publishes only once its subscriber is in place. Stops on
// SIGTERM.
import net from 'node:net';
import { Aedes } from 'aedes';

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port < 1 || port > 65535 || port === 1883) {
  console.error('usage: node aedes-broker.mjs PORT (1-65535, not 1883)');
  process.exit(2);
}

const broker = await Aedes.createBroker();
broker.on('subscribe', (subscriptions, client) => {
  for (const { topic } of subscriptions) console.log(`subscribed ${client.id} ${topic}`);
});
const server = net.createServer(broker.handle);
server.on('error', (err) => {
  console.error(`aedes: ${err.message}`);
  process.exit(1);
});
server.listen(port, '127.0.0.1', () => console.log(`listening ${port}`));

process.on('SIGTERM', () => {
  server.close();
  broker.close(() => process.exit(0));
});
