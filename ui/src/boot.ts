// Picks the transport before anything reads the address: the web shell's token is taken out of
// it before the router sees it.
import { transport } from './lib/bridge';

transport();
